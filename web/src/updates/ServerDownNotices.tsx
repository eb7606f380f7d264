// The main window's two maintenance notices: "Facing issues" while the backend is down (it cannot be
// closed), then "Issues handled" once it is back, until the user dismisses it.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

import { isServerDown, SERVER_BACK_TEXT, SERVER_DOWN_MESSAGE_HTML, subscribeServerDown } from "../backend/serverStatus";
import { FitToViewport } from "../ui/FitToViewport";
import { useBackdropBlur } from "../ui/backdrop";

export const NOTICE_FADE_MS = 220;

export function NoticePanel({
  title,
  body,
  headingId,
  visible,
  closable,
  onDismiss,
}: {
  title: string;
  body: ReactNode;
  headingId: string;
  visible: boolean;
  closable: boolean;
  onDismiss?: () => void;
}) {
  const fade = { opacity: visible ? 1 : 0, transition: "opacity 200ms, transform 200ms" };
  const backdrop = { position: "absolute" as const, inset: 0, background: "rgba(0,0,0,0.35)", backdropFilter: "blur(4px)", border: 0, ...fade };
  return (
    <>
      {closable ? (
        <button type="button" aria-label="Close overlay" style={backdrop} onClick={onDismiss} />
      ) : (
        <div aria-hidden="true" data-testid="notice-backdrop" style={backdrop} />
      )}
      <FitToViewport>
        <div style={{ position: "relative", display: "flex", flexDirection: "column", alignItems: "center", gap: 12, ...fade, transform: visible ? "scale(1)" : "scale(0.96)" }}>
          <div className="ui-card" style={{ width: "100%", maxWidth: 520, background: "var(--surface, #fff)", borderRadius: 12, padding: 20 }}>
            <h2 id={headingId}>{title}</h2>
            <div style={{ minHeight: 48, maxHeight: 180, overflowY: "auto" }}>{body}</div>
          </div>
          {closable && (
            <button type="button" aria-label="Close" onClick={onDismiss}>
              ×
            </button>
          )}
        </div>
      </FitToViewport>
    </>
  );
}

/**
 * One notice as a modal dialog named by its heading and described by its body (`${id}-heading`,
 * `${id}-body`); it has a close button when it can be dismissed.
 */
function NoticeDialog({
  id,
  role,
  title,
  body,
  visible,
  onDismiss,
}: {
  id: string;
  role: "dialog" | "alertdialog";
  title: string;
  body: { html: string } | { text: string };
  visible: boolean;
  onDismiss?: () => void;
}) {
  return (
    <div role={role} aria-modal="true" aria-labelledby={`${id}-heading`} aria-describedby={`${id}-body`}
      style={{ position: "absolute", inset: 0, padding: 20, display: "flex", alignItems: "center", justifyContent: "center" }}>
      <NoticePanel
        title={title}
        headingId={`${id}-heading`}
        visible={visible}
        closable={!!onDismiss}
        onDismiss={onDismiss}
        body={"html" in body ? <p id={`${id}-body`} dangerouslySetInnerHTML={{ __html: body.html }} /> : <p id={`${id}-body`}>{body.text}</p>}
      />
    </div>
  );
}

type Shown = { shown: boolean; visible: boolean };
const hidden: Shown = { shown: false, visible: false };

export function ServerDownNotices() {
  const [mounted, setMounted] = useState(false);
  const [down, setDown] = useState(isServerDown);
  const [downNotice, setDownNotice] = useState<Shown>(hidden);
  const [backNotice, setBackNotice] = useState<Shown>(hidden);
  const wasDown = useRef(isServerDown());
  const closing = useRef(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const frames = useRef(new Set<number>());

  const later = (fn: () => void, ms: number) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      fn();
    }, ms);
    timers.current.add(t);
  };
  const nextFrame = (fn: () => void) => {
    const id = requestAnimationFrame(() => {
      frames.current.delete(id);
      fn();
    });
    frames.current.add(id);
  };

  useEffect(() => {
    setMounted(true);
    setDown(isServerDown());
    const off = subscribeServerDown(setDown);
    return () => {
      off();
      for (const t of timers.current) clearTimeout(t);
      for (const f of frames.current) cancelAnimationFrame(f);
    };
  }, []);

  const openDown = () => {
    wasDown.current = true;
    closing.current = false;
    setBackNotice(hidden);
    setDownNotice({ shown: true, visible: false });
    nextFrame(() => setDownNotice((n) => (n.shown ? { shown: true, visible: true } : n)));
  };

  const closeDown = () => {
    if (!downNotice.shown || closing.current) return;
    closing.current = true;
    setDownNotice({ shown: true, visible: false });
    later(() => {
      setDownNotice(hidden);
      closing.current = false;
      if (wasDown.current) {
        wasDown.current = false;
        setBackNotice({ shown: true, visible: false });
        nextFrame(() => setBackNotice((n) => (n.shown ? { shown: true, visible: true } : n)));
      }
    }, NOTICE_FADE_MS);
  };

  const dismissBack = () => {
    setBackNotice((n) => (n.shown ? { shown: true, visible: false } : n));
    later(() => setBackNotice(hidden), NOTICE_FADE_MS);
  };

  useEffect(() => {
    if (!mounted) return;
    if (down) {
      if (backNotice.shown) {
        if (backNotice.visible) {
          setBackNotice({ shown: true, visible: false });
          later(openDown, NOTICE_FADE_MS);
        }
      } else if (downNotice.shown && !downNotice.visible && !closing.current) {
        nextFrame(() => setDownNotice((n) => (n.shown ? { shown: true, visible: true } : n)));
      } else if (!downNotice.shown) {
        openDown();
      }
    } else if (downNotice.shown) {
      closeDown();
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [mounted, down, downNotice.shown, downNotice.visible, backNotice.shown, backNotice.visible]);

  // Escape dismisses the all-clear notice.
  useEffect(() => {
    if (!backNotice.shown) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") dismissBack();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [backNotice.shown]);

  // Page scrolling is locked while a notice is shown.
  const locked = downNotice.shown || backNotice.shown || down;
  useEffect(() => {
    if (!locked) return;
    const before = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    return () => {
      document.body.style.overflow = before;
    };
  }, [locked]);

  // Where backdrop-filter is not drawn, the application under the notice is blurred instead (ui.css).
  useBackdropBlur(downNotice.visible || backNotice.visible ? 4 : null);

  if (!mounted || typeof document === "undefined" || (!downNotice.shown && !backNotice.shown)) return null;
  return createPortal(
    <div
      data-testid="server-notices"
      style={{ position: "fixed", inset: 0, zIndex: 2147483000, padding: 20, display: "flex", alignItems: "center", justifyContent: "center" }}
    >
      {downNotice.shown && <NoticeDialog id="server-down" role="alertdialog" title="Facing issues" body={{ html: SERVER_DOWN_MESSAGE_HTML }} visible={downNotice.visible} />}
      {backNotice.shown && (
        <NoticeDialog id="server-recovered" role="dialog" title="Issues handled" body={{ text: SERVER_BACK_TEXT }} visible={backNotice.visible} onDismiss={dismissBack} />
      )}
    </div>,
    document.body,
  );
}
