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

/** The readable drawings of a page, each id once, in order of first appearance. */
export function pageDrawings(html: string): InkDrawing[] {
  if (!/data-sp-ink/i.test(html)) return [];
  const seen = new Set<string>();
  const out: InkDrawing[] = [];
  for (const el of Array.from(bodyOf(html).querySelectorAll("[data-sp-ink]"))) {
    const d = readInkRecord(el.getAttribute("data-sp-ink"));
    if (d && !seen.has(d.id)) {
      seen.add(d.id);
      out.push(d);
    }
  }
  return out;
}

const escapeAttr = (s: string) => s.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

/** The page's HTML with its drawings replaced by `drawings`. */
export function withPageDrawings(html: string, drawings: InkDrawing[]): string {
  let text = html;
  if (/data-sp-ink/i.test(html)) {
    const body = bodyOf(html);
    for (const el of Array.from(body.querySelectorAll("[data-sp-ink]"))) el.remove();
    text = body.innerHTML;
  }
  const slots = drawings.map((d) => `<div class="${INK_SLOT_CLASS}" data-sp-ink="${escapeAttr(writeInkRecord(d))}"></div>`).join("");
  return normalizePageMarkup(text + slots);
}
