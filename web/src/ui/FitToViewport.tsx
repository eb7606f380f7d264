// Shows its children in a box scaled down (never up) so that it fits the window with 40 px to spare on
// every side. Used by the notices and dialogs that must stay whole in a small window.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";

const MARGIN = 40;
const MIN_AVAILABLE = 120;

/** The scale of a box of `boxW` x `boxH` in a window of `winW` x `winH`: at most 1. */
export function fitScale(boxW: number, boxH: number, winW: number, winH: number): number {
  const availW = Math.max(MIN_AVAILABLE, winW - 2 * MARGIN);
  const availH = Math.max(MIN_AVAILABLE, winH - 2 * MARGIN);
  return Math.min(1, availW / Math.max(1, boxW), availH / Math.max(1, boxH));
}

export function FitToViewport({
  children,
  widthClassName = "fit-viewport-width",
  className = "",
}: {
  children: ReactNode;
  widthClassName?: string;
  className?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [scale, setScale] = useState(1);
  const measure = useCallback(() => {
    const el = box.current;
    if (!el || typeof window === "undefined") return;
    // The box at scale 1: layout sizes are not changed by the transform.
    const w = el.offsetWidth || el.getBoundingClientRect().width;
    const h = el.offsetHeight || el.getBoundingClientRect().height;
    setScale(fitScale(w, h, window.innerWidth, window.innerHeight));
  }, []);
  useLayoutEffect(measure, [measure]);
  useEffect(() => {
    const later = setTimeout(measure, 50);
    window.addEventListener("resize", measure);
    let observer: ResizeObserver | null = null;
    if (typeof ResizeObserver !== "undefined" && box.current) {
      observer = new ResizeObserver(measure);
      observer.observe(box.current);
    }
    return () => {
      clearTimeout(later);
      window.removeEventListener("resize", measure);
      observer?.disconnect();
    };
  }, [measure]);
  return (
    <div
      ref={box}
      data-testid="fit-to-viewport"
      className={`${widthClassName} ${className}`.trim()}
      style={{
        transform: `scale(${scale})`,
        transformOrigin: "center center",
        ...(widthClassName === "fit-viewport-width" ? { width: "100%", maxWidth: 520 } : {}),
      }}
    >
      {children}
    </div>
  );
}
