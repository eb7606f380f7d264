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
