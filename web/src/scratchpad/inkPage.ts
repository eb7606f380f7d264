// A page's drawings as the editor works with them: read out of the page's HTML, and written back as
// ink slots after its text.
import { INK_SLOT_CLASS, normalizePageMarkup } from "./document";
import { readInkRecord, writeInkRecord, type InkDrawing } from "./ink";

const inert = () => new DOMParser().parseFromString("<!doctype html><body></body>", "text/html");

function bodyOf(html: string): HTMLElement {
  const doc = inert();
  const range = doc.createRange();
  range.selectNodeContents(doc.body);
  doc.body.appendChild(range.createContextualFragment(html));
  return doc.body;
}

// Records already read, so that a page read again (after each keystroke) gives the same drawing objects
// without parsing them anew.
const readCache = new Map<string, InkDrawing | null>();
function readCached(raw: string): InkDrawing | null {
  let d = readCache.get(raw);
  if (d === undefined) {
    d = readInkRecord(raw);
    if (readCache.size >= 4000) readCache.delete(readCache.keys().next().value as string);
    readCache.set(raw, d);
  }
  return d;
}

const unescapeAttr = (s: string) => s.replace(/&quot;/g, '"').replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&#39;/g, "'").replace(/&amp;/g, "&");

/** The readable drawings of a page, each id once, in order of first appearance. */
export function pageDrawings(html: string): InkDrawing[] {
  if (!/data-sp-ink/i.test(html)) return [];
  // The page's own markup writes each record in double quotes; anything else goes through a parser.
  const quoted = Array.from(html.matchAll(/\sdata-sp-ink="([^"]*)"/g), (m) => unescapeAttr(m[1]));
  const raws = quoted.length === (html.match(/data-sp-ink/gi) ?? []).length ? quoted : Array.from(bodyOf(html).querySelectorAll("[data-sp-ink]"), (el) => el.getAttribute("data-sp-ink") ?? "");
  const seen = new Set<string>();
  const out: InkDrawing[] = [];
  for (const raw of raws) {
    const d = readCached(raw);
    if (d && !seen.has(d.id)) {
      seen.add(d.id);
      out.push(d);
    }
  }
  return out;
}

const escapeAttr = (s: string) => s.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

// Drawings are never changed in place: a drawing object's record is written once.
const written = new WeakMap<InkDrawing, string>();
function recordOf(d: InkDrawing): string {
  let r = written.get(d);
  if (r === undefined) {
    r = writeInkRecord(d);
    written.set(d, r);
  }
  return r;
}

const SLOT_RE = /<div\b[^>]*\sdata-sp-ink="[^"]*"[^>]*>\s*<\/div>/gi;

/** The page's text without its ink slots. */
function textOf(html: string): string {
  if (!/data-sp-ink/i.test(html)) return html;
  const stripped = html.replace(SLOT_RE, "");
  if (!/data-sp-ink/i.test(stripped)) return stripped;
  const body = bodyOf(html);
  for (const el of Array.from(body.querySelectorAll("[data-sp-ink]"))) el.remove();
  return body.innerHTML;
}

/** The page's HTML with its drawings replaced by `drawings` (after its text, each id once). */
export function withPageDrawings(html: string, drawings: InkDrawing[]): string {
  const text = textOf(html);
  const seen = new Set<string>();
  const unique = drawings.filter((d) => d.strokes.some((s) => s.p.length >= 2) && !seen.has(d.id) && (seen.add(d.id), true));
  if (unique.length === 0) return normalizePageMarkup(text);
  return text + unique.map((d) => `<div class="${INK_SLOT_CLASS}" data-sp-ink="${escapeAttr(recordOf(d))}"></div>`).join("");
}
