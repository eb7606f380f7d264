// What of the overlay page takes the mouse: the elements with the class `overlay-hit-target`.

export interface HitRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The viewport rectangles of the hit targets inside `root`, leaving out empty ones and page-sized ones. */
export function measureHitTargets(root: Element, innerWidth = window.innerWidth, innerHeight = window.innerHeight): HitRect[] {
  const out: HitRect[] = [];
  root.querySelectorAll(".overlay-hit-target").forEach((el) => {
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return;
    if (r.width > innerWidth * 0.92 && r.height > innerHeight * 0.4) return;
    out.push({ x: r.left, y: r.top, w: r.width, h: r.height });
  });
  return out;
}

/** The reporter's restart signature. */
export function hitSignature(p: {
  toasts: number;
  reminders: number;
  pills: number;
  noMic: boolean;
  micPrompt: boolean;
  dockChrome: number;
}): number {
  return p.toasts + 10 * p.reminders + 100 * p.pills + (p.noMic ? 1000 : 0) + (p.micPrompt ? 2000 : 0) + p.dockChrome;
}
