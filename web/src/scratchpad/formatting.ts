// The scratchpad's type choices (fonts, sizes, colours, highlights) and the reading back of what the
// text at the caret carries.

export interface FontGroup {
  name: string;
  fallback: string;
  fonts: string[];
}

export const FONT_GROUPS: FontGroup[] = [
  { name: "Talvenor", fallback: "sans-serif", fonts: ["Preahvihear", "Inter", "Fredoka", "Konkhmer Sleokchher"] },
  {
    name: "Sans",
    fallback: "sans-serif",
    fonts: ["DM Sans", "Outfit", "Plus Jakarta Sans", "Manrope", "Space Grotesk", "Figtree", "Source Sans 3", "IBM Plex Sans", "Nunito", "Karla"],
  },
  {
    name: "Serif",
    fallback: "serif",
    fonts: ["Lora", "Source Serif 4", "Merriweather", "EB Garamond", "Libre Baskerville", "Playfair Display", "Newsreader", "Cormorant Garamond", "Spectral", "Fraunces", "Crimson Pro"],
  },
  { name: "Hand", fallback: "cursive", fonts: ["Caveat", "Patrick Hand", "Architects Daughter"] },
  { name: "Mono", fallback: "monospace", fonts: ["JetBrains Mono", "IBM Plex Mono", "Source Code Pro"] },
];

export const FONT_SIZES = [12, 14, 16, 18, 20, 22, 24, 28, 32, 40];

export interface Swatch {
  name: string;
  /** null: no colour (the "None" highlight). */
  value: string | null;
}

export const TEXT_COLOURS: Swatch[] = [
  { name: "Slate", value: "#5c5c5c" },
  { name: "Ink", value: "#1c1c1c" },
  { name: "Warm gray", value: "#6b6560" },
  { name: "Burgundy", value: "#7a2f3b" },
  { name: "Quor", value: "#b85c38" },
  { name: "Forest", value: "#2c5f4a" },
  { name: "Ocean", value: "#2a5f73" },
  { name: "Navy", value: "#24356b" },
  { name: "Violet", value: "#5b4a8a" },
  { name: "Gold", value: "#8a6a22" },
];

export const HIGHLIGHTS: Swatch[] = [
  { name: "None", value: null },
  { name: "Lemon", value: "#ffe9a8" },
  { name: "Apricot", value: "#ffd2b3" },
  { name: "Rose", value: "#f8cdd6" },
  { name: "Lilac", value: "#e0d4f7" },
  { name: "Sky", value: "#cfe4f8" },
  { name: "Mint", value: "#d4efda" },
  { name: "Pistachio", value: "#e7efc2" },
  { name: "Sand", value: "#f3e6c8" },
];

export interface Formatting {
  bold: boolean;
  italic: boolean;
  strike: boolean;
  font: string;
  size: number;
  colour: string;
  /** null: no highlight. */
  highlight: string | null;
}

export const DEFAULT_FONT = "Preahvihear";
export const DEFAULT_SIZE = 20;
export const DEFAULT_COLOUR = "#5c5c5c";
export const DEFAULT_PEN_WIDTH = 3;

export const defaultFormatting = (): Formatting => ({
  bold: false,
  italic: false,
  strike: false,
  font: DEFAULT_FONT,
  size: DEFAULT_SIZE,
  colour: DEFAULT_COLOUR,
  highlight: null,
});

const groupOf = (font: string) => FONT_GROUPS.find((g) => g.fonts.includes(font));

/** The CSS value of a font: its quoted family followed by its group's fallback. */
export function fontCss(font: string): string {
  return `"${font}", ${groupOf(font)?.fallback ?? "sans-serif"}`;
}

/** The font a CSS family list names first, when it is one of ours; otherwise the default font. */
export function fontFromFamily(family: string): string {
  const first = (family.split(",")[0] ?? "").trim().replace(/^["']|["']$/g, "").trim().toLowerCase();
  if (first === "" || first === "times new roman" || first === "serif" || first === "sans-serif") return DEFAULT_FONT;
  for (const g of FONT_GROUPS) for (const f of g.fonts) if (f.toLowerCase() === first) return f;
  return DEFAULT_FONT;
}

export function nearestSize(px: number): number {
  if (!Number.isFinite(px)) return DEFAULT_SIZE;
  let best = FONT_SIZES[0];
  for (const s of FONT_SIZES) if (Math.abs(s - px) < Math.abs(best - px)) best = s;
  return best;
}

/** Red, green, blue and alpha of a CSS colour in hex or rgb()/rgba() form; null for anything else. */
export function parseColour(c: string): [number, number, number, number] | null {
  const s = c.trim().toLowerCase();
  if (s === "transparent") return [0, 0, 0, 0];
  let m = /^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/.exec(s);
  if (m) {
    const h = m[1].length === 3 ? m[1].replace(/./g, (x) => x + x) : m[1];
    return [parseInt(h.slice(0, 2), 16), parseInt(h.slice(2, 4), 16), parseInt(h.slice(4, 6), 16), h.length === 8 ? parseInt(h.slice(6, 8), 16) / 255 : 1];
  }
  m = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)(?:[\s,/]+([\d.]+%?))?\s*\)$/.exec(s);
  if (m) {
    const a = m[4] === undefined ? 1 : m[4].endsWith("%") ? parseFloat(m[4]) / 100 : parseFloat(m[4]);
    return [parseFloat(m[1]), parseFloat(m[2]), parseFloat(m[3]), a];
  }
  return null;
}

/** The palette entry whose red, green and blue differ from `computed` by less than 14 in sum. */
export function matchSwatch(computed: string, palette: Swatch[]): Swatch | null {
  const c = parseColour(computed);
  if (!c || c[3] === 0) return null;
  for (const s of palette) {
    if (!s.value) continue;
    const p = parseColour(s.value)!;
    if (Math.abs(p[0] - c[0]) + Math.abs(p[1] - c[1]) + Math.abs(p[2] - c[2]) < 14) return s;
  }
  return null;
}

function commandState(cmd: string): boolean {
  try {
    return document.queryCommandState(cmd);
  } catch {
    return false;
  }
}

/** The formatting of the text at `el` (an element inside `root`, the editable sheet). */
export function readFormatting(el: Element, root: Element): Formatting {
  const view = el.ownerDocument.defaultView ?? window;
  const cs = view.getComputedStyle(el);
  const weight = cs.fontWeight === "bold" ? 700 : parseInt(cs.fontWeight, 10);
  let strike = commandState("strikeThrough");
  let background = "";
  for (let n: Element | null = el; n && n !== root.parentElement; n = n.parentElement) {
    const ns = n === el ? cs : view.getComputedStyle(n);
    if (!strike && (/line-through/.test(ns.textDecorationLine || ns.textDecoration || "") || n.tagName === "S" || n.tagName === "STRIKE")) strike = true;
    const bg = parseColour(ns.backgroundColor || "");
    if (!background && bg && bg[3] > 0 && n !== root) background = ns.backgroundColor;
    if (n === root) break;
  }
  const colour = matchSwatch(cs.color, TEXT_COLOURS);
  const highlight = matchSwatch(background, HIGHLIGHTS);
  return {
    bold: commandState("bold") || weight >= 600,
    italic: commandState("italic") || cs.fontStyle === "italic",
    strike,
    font: fontFromFamily(cs.fontFamily),
    size: nearestSize(parseFloat(cs.fontSize)),
    colour: colour?.value ?? DEFAULT_COLOUR,
    highlight: highlight?.value ?? null,
  };
}
