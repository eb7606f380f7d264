// Where the native shell paints a page without compositing (a machine without a GPU), WebKit draws no
// backdrop-filter. The shell says so before the page's scripts run; the page then marks its root, and the
// styles blur what lies under an open modal themselves (ui.css, "Blurred backdrops").
import { useEffect } from "react";

declare global {
  interface Window {
    __TALVENOR_PAINTING__?: { backdropFilter?: boolean };
  }
}

export const NO_BACKDROP_FILTER_CLASS = "no-backdrop-filter";

export function markBackdropFilterSupport(win: Window = window): boolean {
  const drawn = win.__TALVENOR_PAINTING__?.backdropFilter !== false;
  win.document.documentElement.classList.toggle(NO_BACKDROP_FILTER_CLASS, !drawn);
  return drawn;
}

// The modals that stand over the application, by blur radius: while any is open, <html> carries
// backdrop-blur-<radius>, which the styles turn into a blurred #root where backdrop-filter is not drawn.
const open = new Map<number, number>();
function setBlurClass(radius: number, delta: number, doc: Document) {
  const n = (open.get(radius) ?? 0) + delta;
  if (n > 0) open.set(radius, n);
  else open.delete(radius);
  doc.documentElement.classList.toggle(`backdrop-blur-${radius}`, n > 0);
}

/** While `radius` is a number, what lies under the calling modal is blurred by that many pixels. */
export function useBackdropBlur(radius: number | null): void {
  useEffect(() => {
    if (radius === null || typeof document === "undefined") return;
    setBlurClass(radius, 1, document);
    return () => setBlurClass(radius, -1, document);
  }, [radius]);
}
