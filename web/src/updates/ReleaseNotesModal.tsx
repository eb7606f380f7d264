// The release notes of a version in a modal dialog: after an update ("postUpdate") and from the general
// settings page ("settings"). Notes come from the backend: HTML is cleaned with an allow-list, Markdown is
// rendered with raw HTML switched off.
import DOMPurify from "dompurify";
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import Markdown from "react-markdown";

import { invoke, isDesktopShell } from "../native/bridge";
import { FitToViewport } from "../ui/FitToViewport";

export interface ReleaseInfo {
  version: string;
  notes: string;
  docLink: string;
  showPostUpdateAck: boolean;
}

const HTML_TAG = /<[a-zA-Z][\s\S]*>/;
const ALLOWED_TAGS = ["p", "br", "strong", "b", "em", "i", "u", "ul", "ol", "li", "a", "h1", "h2", "h3", "h4",
  "blockquote", "code", "pre", "hr", "span", "div"];
const ALLOWED_ATTR = ["href", "title"];

/** The notes as safe HTML: no script, frame, event handler or script address survives. */
export function sanitizeNotesHtml(html: string): string {
  return DOMPurify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
  });
}

export const notesAreHtml = (notes: string) => HTML_TAG.test(notes);

export function ReleaseNotesModal({
  open,
  variant = "settings",
  releaseInfo,
  onClose,
}: {
  open: boolean;
  variant?: "settings" | "postUpdate";
  releaseInfo?: ReleaseInfo | null;
  onClose: () => void;
}) {
  const [mounted, setMounted] = useState(false);
  const [visible, setVisible] = useState(false);
  useEffect(() => setMounted(true), []);
  useEffect(() => {
    if (!open) {
      setVisible(false);
      return;
    }
    const before = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    const raf = requestAnimationFrame(() => setVisible(true));
    return () => {
      cancelAnimationFrame(raf);
      document.body.style.overflow = before;
    };
  }, [open]);
  const requestClose = () => {
    setVisible(false);
    setTimeout(onClose, 220);
  };
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") requestClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  if (!mounted || typeof document === "undefined" || !open || !releaseInfo) return null;
  const notes = releaseInfo.notes.trim() || "No release notes for this build.";
  const link = releaseInfo.docLink.trim();
  const heading = variant === "postUpdate" ? `Welcome to the all new v${releaseInfo.version}` : releaseInfo.version;
  const openDocs = async () => {
    try {
      // The opener checks the address against its scope; it is passed as one argument, never spliced.
      if (isDesktopShell()) await invoke("plugin:opener|open_url", { url: link });
      else window.open(link, "_blank", "noopener");
    } catch (e) {
      console.error("[ReleaseNotes] could not open the documentation:", e);
    }
    requestClose();
  };
  return createPortal(
    <div
      style={{ position: "fixed", inset: 0, zIndex: 2147483000, padding: 20, display: "flex", alignItems: "center",
        justifyContent: "center", flexDirection: "column", gap: 12, opacity: visible ? 1 : 0, transition: "opacity 200ms" }}
    >
      <button
        type="button"
        aria-label="Close overlay"
        onClick={requestClose}
        style={{ position: "absolute", inset: 0, background: "rgba(0,0,0,0.35)", border: 0 }}
      />
      <FitToViewport>
        <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 12 }}>
          <div
            role="dialog"
            aria-modal="true"
            aria-labelledby="release-notes-heading"
            style={{ position: "relative", width: "min(520px, calc(100vw - 40px))", background: "var(--surface, #fff)",
              borderRadius: 12, padding: 20, transform: visible ? "scale(1)" : "scale(0.96)", transition: "transform 200ms" }}
          >
            <h2 id="release-notes-heading" className={variant === "postUpdate" ? "release-heading-fancy" : undefined}>
              {heading}
            </h2>
            <div data-testid="release-notes" style={{ minHeight: 48, maxHeight: 180, overflowY: "auto" }}>
              {notesAreHtml(notes) ? (
                <div dangerouslySetInnerHTML={{ __html: sanitizeNotesHtml(notes) }} />
              ) : (
                <Markdown skipHtml>{notes}</Markdown>
              )}
            </div>
          </div>
          <div style={{ position: "relative", display: "flex", gap: 8 }}>
            {link && (
              <button type="button" onClick={() => void openDocs()}>
                Read Documentation
              </button>
            )}
            <button type="button" aria-label="Close" onClick={requestClose}>
              ×
            </button>
          </div>
        </div>
      </FitToViewport>
    </div>,
    document.body,
  );
}
