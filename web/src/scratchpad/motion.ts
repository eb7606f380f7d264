// The sheet's movement rules: the way back to the top-left corner, the arrow pointing there, and the
// mouse wheel.

/** Home's duration for a distance in pixels. */
export const homeDurationMs = (distance: number) => Math.max(520, Math.min(1700, distance * 0.32));

/** Home's easing: a slow cubic start to 86% at 78% of the time, then a cubic settle. */
export function homeEasing(t: number): number {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  if (t < 0.78) return 0.86 * (t / 0.78) ** 3;
  return 0.86 + 0.14 * (1 - (1 - (t - 0.78) / 0.22) ** 3);
}

/** The origin arrow's angle in degrees; -135 (up and left) when already at the corner. */
export function originArrowDegrees(scrollLeft: number, scrollTop: number): number {
  if (scrollLeft < 2 && scrollTop < 2) return -135;
  return (Math.atan2(-scrollTop, -scrollLeft) * 180) / Math.PI;
}

/** The scroll a wheel event asks for: Shift turns vertical into horizontal; lines are 16 px, pages a view. */
export function wheelScroll(
  e: { deltaX: number; deltaY: number; deltaMode: number; shiftKey: boolean },
  view: { width: number; height: number },
): { left: number; top: number } {
  const unitX = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? view.width : 1;
  const unitY = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? view.height : 1;
  let left = e.deltaX * unitX;
  let top = e.deltaY * unitY;
  if (e.shiftKey && left === 0) {
    left = e.deltaY * unitX;
    top = 0;
  }
  return { left, top };
}

/**
 * How far typing moves the sheet: once the caret comes within a margin of an edge of the view (48 px, or
 * a sixth of a small view), the sheet moves on at once so that the caret has a third of the view ahead of
 * it, instead of following it a few pixels a key. `caret` is the caret's box in the view's pixels, from
 * the view's top-left corner; the result is the scroll to add on each axis (0 where the caret is clear of
 * the edges).
 */
export function typingScroll(
  caret: { left: number; right: number; top: number; bottom: number },
  view: { width: number; height: number },
): { left: number; top: number } {
  const along = (from: number, to: number, size: number) => {
    const margin = Math.min(48, size / 6);
    if (to > size - margin) return to - (size * 2) / 3;
    if (from < margin) return from - size / 3;
    return 0;
  };
  return { left: along(caret.left, caret.right, view.width), top: along(caret.top, caret.bottom, view.height) };
}
