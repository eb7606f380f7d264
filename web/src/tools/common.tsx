// Small pieces the tool pages share: a modal with a timed close, a clock that redraws on animation
// frames, and copying text to the clipboard.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { invoke } from "../native/bridge";
import { useBackdropBlur } from "../ui/backdrop";

/** The time, redrawn on every animation frame while `active`; still otherwise. */
export function useFrameNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) {
      setNow(Date.now());
      return;
    }
    let id = 0;
    const step = () => {
      setNow(Date.now());
      id = requestAnimationFrame(step);
    };
    id = requestAnimationFrame(step);
    return () => cancelAnimationFrame(id);
  }, [active]);
  return now;
}

/** Timeouts that end with the component. */
export function useLater() {
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const set = timers.current;
    return () => set.forEach(clearTimeout);
  }, []);
  return (ms: number, fn: () => void) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      fn();
    }, ms);
    timers.current.add(t);
    return t;
  };
}

/** Copies text by the native command, else by the web view's clipboard; true when one worked. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await invoke("write_clipboard_text", { text });
    return true;
  } catch {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      return false;
    }
  }
}

/**
 * A modal over a dimmed backdrop. `closing` plays the fade; the owner ends it after its own delay.
 * Escape asks to close (`onEscape`), once.
 */
export function Modal({
  label,
  closing,
  onBackdrop,
  onEscape,
  className = "",
  children,
  labelledBy,
}: {
  label?: string;
  labelledBy?: string;
  closing: boolean;
  onBackdrop: () => void;
  onEscape?: () => void;
  className?: string;
  children: ReactNode;
}) {
  useEffect(() => {
    if (!onEscape) return;
    const k = (e: KeyboardEvent) => {
      if (e.key === "Escape") onEscape();
    };
    window.addEventListener("keydown", k);
    return () => window.removeEventListener("keydown", k);
  }, [onEscape]);
  // Rendered into <body>, beside the application's root: where backdrop-filter is not drawn, the styles blur
  // the root under the modal instead (ui.css), and the blur fades out with the modal.
  useBackdropBlur(closing ? null : 6);
  return createPortal(
    <div className={`tool-modal-layer${closing ? " is-closing" : ""}`}>
      <button type="button" className="tool-modal-backdrop" aria-label="Close overlay" onClick={onBackdrop} />
      <div role="dialog" aria-modal="true" aria-label={label} aria-labelledby={labelledBy} className={`tool-modal ${className}`}>
        {children}
      </div>
    </div>,
    document.body,
  );
}
