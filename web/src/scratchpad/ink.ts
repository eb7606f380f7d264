// Ink drawings as the page stores them: the compact "|"-joined record carried by an ink slot's
// `data-sp-ink` attribute, and the older JSON form it replaced.

export interface InkStroke {
  /** CSS colour, only ever one of the safe forms of `safeStrokeColour`. */
  c: string;
  /** Line width in pixels. */
  w: number;
  /** Points relative to the drawing's box, each 0..1. */
  p: Array<[number, number]>;
}

export interface InkDrawing {
  id: string;
  /** Page width when the drawing was made; the box is in that scale. */
  ow: number;
  x: number;
  y: number;
  w: number;
  h: number;
  caption: string;
  strokes: InkStroke[];
}

export const DEFAULT_INK_COLOUR = "#5c5c5c";

const NUM = String.raw`\s*[-+]?(?:\d+\.?\d*|\.\d+)\s*`;
const RGB = new RegExp(String.raw`^rgba?\(${NUM}(?:,${NUM}){2}(?:,${NUM})?\)$`, "i");
const HEX = /^#(?:[0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i;

/** A colour read from a record: `#rgb`, `#rrggbb`, `#rrggbbaa` or numeric `rgb()`/`rgba()`; else the default. */
export function safeStrokeColour(c: unknown): string {
  if (typeof c !== "string") return DEFAULT_INK_COLOUR;
  const t = c.trim();
  return HEX.test(t) || RGB.test(t) ? t : DEFAULT_INK_COLOUR;
}

/** Rounded to 2 decimals, shortest decimal form (3, not 3.00). */
const short2 = (n: number) => String(Math.round(n * 100) / 100);
const point = (v: number) => Math.min(1000, Math.max(0, Math.round(v * 1000)));

export function writeInkRecord(d: InkDrawing): string {
  const strokes = d.strokes
    .map((s) => `${s.c},${short2(s.w)},${s.p.map(([x, y]) => `${point(x)} ${point(y)}`).join(" ")}`)
    .join(";");
  return ["2", d.id, String(Math.round(d.ow)), short2(d.x), short2(d.y), short2(d.w), short2(d.h), encodeURIComponent(d.caption ?? ""), strokes].join("|");
}

const uriDecode = (s: string): string | null => {
  try {
    return decodeURIComponent(s);
  } catch {
    return null;
  }
};

const positive = (n: unknown): n is number => typeof n === "number" && Number.isFinite(n) && n > 0;

function readCurrent(value: string): InkDrawing | null {
  const fields = value.split("|");
  if (fields.length < 8) return null;
  const id = fields[1];
  const ow = Number(fields[2]);
  const x = Number(fields[3]);
  const y = Number(fields[4]);
  const w = Number(fields[5]);
  const h = Number(fields[6]);
  if (!id || !positive(ow) || !positive(w) || !positive(h) || !Number.isFinite(x) || !Number.isFinite(y)) return null;
  const caption = uriDecode(fields[7]) ?? fields[7];
  const strokeText = fields.slice(8).join("|");
  const strokes: InkStroke[] = [];
  for (const part of strokeText.split(";")) {
    const c1 = part.indexOf(",");
    if (c1 <= 0) continue;
    const c2 = part.indexOf(",", c1 + 1);
    if (c2 < 0) continue;
    const colour = part.slice(0, c1).trim();
    if (!colour) continue;
    const width = Number(part.slice(c1 + 1, c2));
    const nums = part
      .slice(c2 + 1)
      .split(/\s+/)
      .filter((t) => t !== "")
      .map(Number)
      .filter((n) => Number.isFinite(n));
    const p: Array<[number, number]> = [];
    for (let i = 0; i + 1 < nums.length; i += 2) p.push([nums[i] / 1000, nums[i + 1] / 1000]);
    if (p.length < 2) continue;
    strokes.push({ c: safeStrokeColour(colour), w: Number.isFinite(width) && part.slice(c1 + 1, c2).trim() !== "" ? width : 2, p });
  }
  if (strokes.length === 0) return null;
  return { id, ow, x, y, w, h, caption, strokes };
}

function readOlder(value: string): InkDrawing | null {
  let o: unknown;
  try {
    o = JSON.parse(value);
  } catch {
    return null;
  }
  if (!o || typeof o !== "object" || Array.isArray(o)) return null;
  const r = o as Record<string, unknown>;
  if (typeof r.id !== "string" || !r.id || !Array.isArray(r.strokes) || !positive(r.w) || !positive(r.h) || !positive(r.ow)) return null;
  const strokes: InkStroke[] = [];
  for (const s of r.strokes) {
    if (!s || typeof s !== "object") continue;
    const so = s as Record<string, unknown>;
    const p = Array.isArray(so.p)
      ? so.p.filter((q): q is [number, number] => Array.isArray(q) && q.length >= 2 && Number.isFinite(q[0]) && Number.isFinite(q[1])).map((q) => [Number(q[0]), Number(q[1])] as [number, number])
      : [];
    if (p.length < 2) continue;
    strokes.push({ c: safeStrokeColour(so.c), w: typeof so.w === "number" && Number.isFinite(so.w) ? so.w : 2, p });
  }
  if (strokes.length === 0) return null;
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return { id: r.id, ow: r.ow, x: num(r.x), y: num(r.y), w: r.w, h: r.h, caption: typeof r.caption === "string" ? r.caption : "", strokes };
}

/** A drawing from its record, or null when the record is empty or malformed or has no stroke. */
export function readInkRecord(value: string | null | undefined): InkDrawing | null {
  if (!value) return null;
  if (value.startsWith("2|")) return readCurrent(value);
  let v = value;
  if (v.includes("%")) v = uriDecode(v) ?? v;
  return v.startsWith("2|") ? readCurrent(v) : readOlder(v);
}

// ---- page geometry ------------------------------------------------------------------------------

/** The drawing surface of a page, in CSS pixels. */
export const INK_PAGE_WIDTH = 4800;
export const INK_PAGE_HEIGHT = 7200;

/** Fixed numbers of capturing, grouping, erasing and resizing. */
export const INK = {
  pointSpacingPx: 0.2,
  maxPoints: 4000,
  palmRejectionMs: 800,
  minMarginPx: 3,
  minBoxPx: 8,
  reachSidePx: 36,
  reachVerticalPx: 14,
  minOverlapShare: 0.22,
  maxVerticalGapPx: 12,
  eraserRadiusPx: 28,
  eraserPagePaddingPx: 10,
  minSidePx: 24,
  maxSidePx: 4200,
  minWidthFactor: 0.04,
  minStrokeWidthPx: 0.55,
  doublePressMs: 450,
  deleteAnimationMs: 380,
  defaultWidth: 2,
} as const;

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** A stroke in page pixels, as captured. */
export interface PageStroke {
  c: string;
  w: number;
  p: Array<[number, number]>;
}

const BASE36 = "0123456789abcdefghijklmnopqrstuvwxyz";
export function newInkId(now: number = Date.now(), random: () => number = Math.random): string {
  let tail = "";
  for (let k = 0; k < 6; k++) tail += BASE36[Math.floor(random() * 36) % 36];
  return `ink_${Math.floor(now).toString(36)}_${tail}`;
}

/** How much a drawing made on a page of width `ow` is scaled on a page of width `pageWidth`. */
export const inkScale = (ow: number, pageWidth: number) => (ow > 0 && pageWidth > 0 ? pageWidth / ow : 1);

/** The drawing's box on a page of the given width. */
export function drawingBox(d: InkDrawing, pageWidth: number): Box {
  const k = inkScale(d.ow, pageWidth);
  return { x: d.x * k, y: d.y * k, w: d.w * k, h: d.h * k };
}

/** At most `max` points: the first and the last kept, the others evenly spaced. */
export function thinPoints<T>(points: T[], max: number = INK.maxPoints): T[] {
  if (points.length <= max) return points;
  if (max < 2) return points.slice(0, max);
  const out: T[] = [];
  const n = points.length;
  for (let i = 0; i < max; i++) out.push(points[Math.round((i * (n - 1)) / (max - 1))]);
  return out;
}

/** Grows a box symmetrically so each side is at least `min`. */
function atLeast(b: Box, min: number): Box {
  let { x, y, w, h } = b;
  if (w < min) {
    x -= (min - w) / 2;
    w = min;
  }
  if (h < min) {
    y -= (min - h) / 2;
    h = min;
  }
  return { x, y, w, h };
}

/** A new drawing holding one stroke, its box padded around the stroke's points. */
export function drawingFromStroke(stroke: PageStroke, pageWidth: number, id: string = newInkId()): InkDrawing {
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const [x, y] of stroke.p) {
    if (x < minX) minX = x;
    if (x > maxX) maxX = x;
    if (y < minY) minY = y;
    if (y > maxY) maxY = y;
  }
  const pad = Math.max(INK.minMarginPx, stroke.w);
  const box = atLeast({ x: minX - pad, y: minY - pad, w: maxX - minX + 2 * pad, h: maxY - minY + 2 * pad }, INK.minBoxPx);
  const p = stroke.p.map(([x, y]) => [(x - box.x) / box.w, (y - box.y) / box.h] as [number, number]);
  return { id, ow: pageWidth, ...box, caption: "", strokes: [{ c: stroke.c, w: stroke.w, p }] };
}

const overlaps = (a: Box, b: Box) => a.x <= b.x + b.w && b.x <= a.x + a.w && a.y <= b.y + b.h && b.y <= a.y + a.h;

/** Whether a new box lies close enough to an existing one to join its drawing. */
function joins(existing: Box, fresh: Box): boolean {
  const reach = {
    x: existing.x - INK.reachSidePx,
    y: existing.y - INK.reachVerticalPx,
    w: existing.w + 2 * INK.reachSidePx,
    h: existing.h + 2 * INK.reachVerticalPx,
  };
  if (!overlaps(reach, fresh)) return false;
  const top = Math.max(existing.y, fresh.y);
  const bottom = Math.min(existing.y + existing.h, fresh.y + fresh.h);
  const smaller = Math.max(1, Math.min(existing.h, fresh.h));
  return bottom - top >= INK.minOverlapShare * smaller || top - bottom <= INK.maxVerticalGapPx;
}

/** Adds a stroke (page pixels) to the page's drawings: joined to the nearest close drawing, or as a new one. */
export function mergeStrokeIntoDrawings(drawings: InkDrawing[], stroke: PageStroke, pageWidth: number, id?: string): InkDrawing[] {
  if (stroke.p.length === 0) return drawings;
  const fresh = drawingFromStroke(stroke, pageWidth, id);
  const cx = fresh.x + fresh.w / 2;
  const cy = fresh.y + fresh.h / 2;
  let best = -1;
  let bestDist = Infinity;
  for (let i = 0; i < drawings.length; i++) {
    const b = drawingBox(drawings[i], pageWidth);
    if (!joins(b, fresh)) continue;
    const dist = Math.hypot(b.x + b.w / 2 - cx, b.y + b.h / 2 - cy);
    if (dist < bestDist) {
      bestDist = dist;
      best = i;
    }
  }
  if (best < 0) return [...drawings, fresh];
  const target = drawings[best];
  const k = inkScale(target.ow, pageWidth);
  // The new box in the target's own scale.
  const nb = { x: fresh.x / k, y: fresh.y / k, w: fresh.w / k, h: fresh.h / k };
  const left = Math.min(target.x, nb.x);
  const top = Math.min(target.y, nb.y);
  const union = atLeast({ x: left, y: top, w: Math.max(target.x + target.w, nb.x + nb.w) - left, h: Math.max(target.y + target.h, nb.y + nb.h) - top }, INK.minBoxPx);
  const into = (from: Box) => (p: Array<[number, number]>) =>
    p.map(([px, py]) => [(from.x + px * from.w - union.x) / union.w, (from.y + py * from.h - union.y) / union.h] as [number, number]);
  const strokes = [
    ...target.strokes.map((s) => ({ ...s, p: into(target)(s.p) })),
    ...fresh.strokes.map((s) => ({ ...s, w: s.w / k, p: into(nb)(s.p) })),
  ];
  const merged: InkDrawing = { ...target, ...union, strokes };
  return drawings.map((d, i) => (i === best ? merged : d));
}

/**
 * Erases around a page point: every stroke point within `radius` plus the stroke's width goes, splitting
 * its stroke; pieces under two points and drawings left without strokes disappear. Boxes stay as they
 * were. Unchanged drawings keep their identity, and with no change at all the same list comes back.
 */
export function eraseAt(drawings: InkDrawing[], point: [number, number], radius: number, pageWidth: number): InkDrawing[] {
  let changed = false;
  const out: InkDrawing[] = [];
  for (const d of drawings) {
    const k = inkScale(d.ow, pageWidth);
    const b = drawingBox(d, pageWidth);
    let touched = false;
    const strokes: InkStroke[] = [];
    for (const s of d.strokes) {
      const reach = radius + s.w * k;
      // Quick rejection: the pointer far from the drawing's box.
      if (point[0] < b.x - reach || point[0] > b.x + b.w + reach || point[1] < b.y - reach || point[1] > b.y + b.h + reach) {
        strokes.push(s);
        continue;
      }
      let run: Array<[number, number]> = [];
      const pieces: Array<Array<[number, number]>> = [];
      let hit = false;
      for (const q of s.p) {
        const dx = b.x + q[0] * b.w - point[0];
        const dy = b.y + q[1] * b.h - point[1];
        if (dx * dx + dy * dy <= reach * reach) {
          hit = true;
          if (run.length) pieces.push(run);
          run = [];
        } else run.push(q);
      }
      if (!hit) {
        strokes.push(s);
        continue;
      }
      touched = true;
      if (run.length) pieces.push(run);
      for (const piece of pieces) if (piece.length >= 2) strokes.push({ ...s, p: piece });
    }
    if (!touched) out.push(d);
    else {
      changed = true;
      if (strokes.length) out.push({ ...d, strokes });
    }
  }
  return changed ? out : drawings;
}

export type ResizeHandle = "nw" | "n" | "ne" | "w" | "e" | "sw" | "s" | "se";
export const RESIZE_HANDLES: ResizeHandle[] = ["nw", "n", "ne", "w", "e", "sw", "s", "se"];

const clampSide = (v: number) => Math.min(INK.maxSidePx, Math.max(INK.minSidePx, v));

/**
 * The box after dragging a handle by (dx, dy) page pixels. With `free` (Shift) each dragged side moves
 * on its own; otherwise the box scales uniformly, anchored at the opposite side or corner.
 */
export function resizeBox(start: Box, handle: ResizeHandle, dx: number, dy: number, free: boolean): Box {
  const west = handle.includes("w");
  const east = handle.includes("e");
  const north = handle.startsWith("n");
  const south = handle.startsWith("s");
  const right = start.x + start.w;
  const bottom = start.y + start.h;
  if (free) {
    let { x, y, w, h } = start;
    if (east) w = clampSide(start.w + dx);
    if (west) {
      w = clampSide(start.w - dx);
      x = right - w;
    }
    if (south) h = clampSide(start.h + dy);
    if (north) {
      h = clampSide(start.h - dy);
      y = bottom - h;
    }
    return { x, y, w, h };
  }
  const fx = east ? (start.w + dx) / start.w : west ? (start.w - dx) / start.w : null;
  const fy = south ? (start.h + dy) / start.h : north ? (start.h - dy) / start.h : null;
  let f: number;
  if (fx !== null && fy !== null) f = Math.abs(dx) >= Math.abs(dy) ? fx : fy;
  else f = (fx ?? fy)!;
  const lo = Math.max(INK.minSidePx / start.w, INK.minSidePx / start.h);
  const hi = Math.min(INK.maxSidePx / start.w, INK.maxSidePx / start.h);
  f = Math.min(Math.max(f, lo), Math.max(lo, hi));
  const w = start.w * f;
  const h = start.h * f;
  const x = west ? right - w : east ? start.x : start.x + (start.w - w) / 2;
  const y = north ? bottom - h : south ? start.y : start.y + (start.h - h) / 2;
  return { x, y, w, h };
}

/** A drawing moved or resized to a new box in page pixels; stroke widths follow the area. */
export function placeDrawing(d: InkDrawing, box: Box, pageWidth: number): InkDrawing {
  const k = inkScale(d.ow, pageWidth);
  const before = drawingBox(d, pageWidth);
  const area = (box.w * box.h) / Math.max(1e-9, before.w * before.h);
  const sameSize = Math.abs(box.w - before.w) < 1e-9 && Math.abs(box.h - before.h) < 1e-9;
  const factor = Math.max(INK.minWidthFactor, Math.sqrt(area));
  return {
    ...d,
    x: box.x / k,
    y: box.y / k,
    w: box.w / k,
    h: box.h / k,
    strokes: sameSize ? d.strokes : d.strokes.map((s) => ({ ...s, w: Math.max(INK.minStrokeWidthPx, s.w * factor) })),
  };
}

/** A box moved by (dx, dy) and kept inside the page. */
export function moveBox(b: Box, dx: number, dy: number, pageWidth: number = INK_PAGE_WIDTH, pageHeight: number = INK_PAGE_HEIGHT): Box {
  return {
    ...b,
    x: Math.min(Math.max(0, b.x + dx), Math.max(0, pageWidth - b.w)),
    y: Math.min(Math.max(0, b.y + dy), Math.max(0, pageHeight - b.h)),
  };
}

/** Whether the drawing holds a stroke with at least two points (the only kind worth captioning). */
export const hasDrawnStroke = (d: InkDrawing | null | undefined) => !!d && d.strokes.some((s) => s.p.length >= 2);
