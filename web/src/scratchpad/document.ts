// The scratchpad's stored form and its rules: one page of HTML, or the multi-page document as JSON;
// pruning and paging; the cleaning of page HTML (balancing, the sanitiser, escaped HTML); voice text
// turned into page markup and appended to the current page.
//
// Untrusted HTML (voice, paste, drop, the cloud, a file) is only ever parsed in an inert document made by
// DOMParser: nothing in it runs or loads, and only the sanitiser's output reaches the editor.
import { readInkRecord } from "./ink";

export interface ScratchpadPage {
  id: string;
  html: string;
  zoom: number;
}

export interface ScratchpadDocument {
  v: 1;
  i: number;
  pages: ScratchpadPage[];
}

export const MAX_PAGES = 40;
export const MIN_ZOOM = 0.3;
export const MAX_ZOOM = 2.4;
export const ZOOM_STEP = 0.1;
export const INK_SLOT_CLASS = "sp-ink-slot";

const TAGS = "div|p|span|br|b|i|s|strong|em|font|strike|ul|ol|li|hr";
const HTML_TAG = new RegExp(`</?(?:${TAGS})\\b`, "i");
const ESCAPED_TAG = new RegExp(`&lt;/?(?:${TAGS})\\b`, "i");

/** Whether text holds one of the page's own tags, plain or escaped with "&lt;". */
export const looksLikeHtml = (text: string) => HTML_TAG.test(text) || ESCAPED_TAG.test(text);

/** Whether markup holds one of the page's own tags as a tag (escaped ones are text). */
export const hasPageTags = (html: string) => HTML_TAG.test(html);

const base36 = (n: number) => Math.floor(n).toString(36);
const randomBase36 = (count: number) => {
  let s = "";
  for (let k = 0; k < count; k++) s += Math.floor(Math.random() * 36).toString(36);
  return s;
};

export const newPageId = (now = Date.now()) => `p_${base36(now)}_${randomBase36(5)}`;
export const newPage = (zoom = 1): ScratchpadPage => ({ id: newPageId(), html: "", zoom });

export function clampZoom(z: unknown): number {
  if (typeof z !== "number" || !Number.isFinite(z) || z === 0) return 1;
  return Math.round(Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z)) * 10) / 10;
}


function parseBody(html: string): HTMLElement {
  const doc = new DOMParser().parseFromString("<!doctype html><html><head></head><body></body></html>", "text/html");
  const range = doc.createRange();
  range.selectNodeContents(doc.body);
  doc.body.appendChild(range.createContextualFragment(html));
  return doc.body;
}

/** Visibly empty: no ink slot, hr or list, and nothing left once tags, spaces and zero-width spaces go. */
export function isVisiblyEmptyHtml(html: string): boolean {
  if (/data-sp-ink\s*=/i.test(html) || /<(?:hr|li|ul|ol)\b/i.test(html)) return false;
  const rest = html
    .replace(/<br\b[^>]*>/gi, "")
    .replace(/&nbsp;|&#160;/gi, "")
    .replace(/<[^>]*>/g, "")
    .replace(/\u200B/g, "")
    .replace(/\s+/g, "");
  return rest === "";
}

// ---- sanitiser ------------------------------------------------------------------------------------

const REMOVED = new Set(["SCRIPT", "STYLE", "IMG", "VIDEO", "AUDIO", "IFRAME", "OBJECT", "EMBED", "LINK", "META", "SVG", "CANVAS", "INPUT", "TEXTAREA", "BUTTON", "FORM", "SOURCE", "TRACK", "PICTURE", "NOSCRIPT"]);
const KEPT = new Set(["DIV", "P", "BR", "SPAN", "B", "I", "S", "STRIKE", "STRONG", "EM", "UL", "OL", "LI", "HR"]);
const KEPT_STYLES = new Set(["color", "background-color", "font-family", "font-size", "font-weight", "font-style"]);
const UNSAFE_VALUE = /url\s*\(|expression|javascript:|behavior|@import/i;
const TRANSPARENT = new Set(["transparent", "rgba(0, 0, 0, 0)", "rgba(0,0,0,0)"]);

/** The style attribute's safe part, or "" when nothing survives. */
export function filterStyle(style: string): string {
  const out: string[] = [];
  for (const piece of style.split(";")) {
    const colon = piece.indexOf(":");
    if (colon < 0) continue;
    const name = piece.slice(0, colon).trim().toLowerCase();
    const value = piece.slice(colon + 1).trim();
    if (!name || !value || UNSAFE_VALUE.test(value)) continue;
    if (name === "text-decoration" || name === "text-decoration-line") {
      if (/line-through/i.test(value)) out.push("text-decoration: line-through");
      continue;
    }
    if (name === "background-color" && TRANSPARENT.has(value.toLowerCase())) continue;
    if (KEPT_STYLES.has(name)) out.push(`${name}: ${value}`);
  }
  return out.join("; ");
}

const safeFontValue = (v: string | null) => (v && v.trim() && !UNSAFE_VALUE.test(v) && !/[;<>"{}]/.test(v) ? v.trim() : "");

function unwrap(el: Element) {
  el.replaceWith(...Array.from(el.childNodes));
}

function cleanChildren(node: Node) {
  for (const child of Array.from(node.childNodes)) cleanNode(child);
}

function cleanNode(node: Node) {
  if (node.nodeType === Node.TEXT_NODE) return;
  if (node.nodeType !== Node.ELEMENT_NODE) {
    node.parentNode?.removeChild(node);
    return;
  }
  const el = node as Element;
  const tag = el.tagName.toUpperCase();
  if (REMOVED.has(tag)) {
    el.remove();
    return;
  }
  cleanChildren(el);
  if (tag === "FONT") {
    const span = el.ownerDocument.createElement("span");
    const parts: string[] = [];
    const face = safeFontValue(el.getAttribute("face"));
    const colour = safeFontValue(el.getAttribute("color"));
    if (face) parts.push(`font-family: ${face}`);
    if (colour) parts.push(`color: ${colour}`);
    const style = filterStyle(el.getAttribute("style") ?? "");
    if (style) parts.push(style);
    if (parts.length) span.setAttribute("style", parts.join("; "));
    span.append(...Array.from(el.childNodes));
    el.replaceWith(span);
    cleanNode(span);
    return;
  }
  if (!KEPT.has(tag)) {
    unwrap(el);
    return;
  }
  for (const attr of Array.from(el.attributes)) {
    const name = attr.name.toLowerCase();
    if (name === "style") {
      const style = filterStyle(attr.value);
      if (style) el.setAttribute("style", style);
      else el.removeAttribute(attr.name);
    } else if (name === "data-sp-ink") {
      if (!attr.value) el.removeAttribute(attr.name);
    } else if (name === "class") {
      if (tag === "HR" && attr.value.split(/\s+/).includes("scratchpad-divider")) el.setAttribute("class", "scratchpad-divider");
      else if (!attr.value.includes(INK_SLOT_CLASS)) el.removeAttribute(attr.name);
    } else {
      el.removeAttribute(attr.name);
    }
  }
  if (tag === "DIV" && el.hasAttribute("data-sp-ink")) {
    el.setAttribute("class", INK_SLOT_CLASS);
    el.replaceChildren();
  }
  if (tag === "SPAN" && el.attributes.length === 0) unwrap(el);
}

/** The page HTML with only plain elements and safe attributes left. */
export function sanitizeScratchpadHtml(html: string): string {
  const body = parseBody(html);
  cleanChildren(body);
  return body.innerHTML;
}

// ---- balancing and escaped HTML ---------------------------------------------------------------------

/** Closes what is left open and drops closings with no opening, so the markup nests. */
export function balanceHtml(text: string): string {
  let src = text;
  // A tag left unfinished at the end is cut off; a "<" that starts no tag ("3 < 5") is text and stays.
  const lastOpen = src.lastIndexOf("<");
  if (lastOpen >= 0 && src.indexOf(">", lastOpen) < 0 && /^<[a-zA-Z/!?]/.test(src.slice(lastOpen, lastOpen + 2))) src = src.slice(0, lastOpen);
  const open: string[] = [];
  let out = "";
  let pos = 0;
  const tag = /<(\/?)([a-zA-Z][a-zA-Z0-9]*)\b[^>]*>/g;
  for (let m = tag.exec(src); m; m = tag.exec(src)) {
    out += src.slice(pos, m.index);
    pos = m.index + m[0].length;
    const name = m[2].toLowerCase();
    if (m[1] === "") {
      out += m[0];
      if (name !== "br" && name !== "hr" && !m[0].endsWith("/>")) open.push(name);
      continue;
    }
    const at = open.lastIndexOf(name);
    if (at < 0) continue;
    while (open.length - 1 > at) out += `</${open.pop()}>`;
    open.pop();
    out += m[0];
  }
  out += src.slice(pos);
  while (open.length) out += `</${open.pop()}>`;
  return out;
}

const NAMED: Record<string, string> = { lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0", amp: "&" };

/** Decodes the common named entities and every numeric one (no other named entity is needed here). */
export function decodeEntities(text: string): string {
  return text.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, body: string) => {
    if (body[0] === "#") {
      const code = body[1] === "x" || body[1] === "X" ? parseInt(body.slice(2), 16) : parseInt(body.slice(1), 10);
      return Number.isFinite(code) && code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    return NAMED[body.toLowerCase()] ?? whole;
  });
}

/** Text that came in as escaped HTML, decoded when the decoded form is HTML; otherwise unchanged. */
export function decodeEscapedHtml(text: string): string {
  if (looksLikeHtml(text) && !ESCAPED_TAG.test(text)) return text;
  if (!/&(?:lt|gt|amp|quot|#39|#x27);/i.test(text)) return text;
  const decoded = decodeEntities(text);
  return looksLikeHtml(decoded) ? decoded : text;
}

const escapeText = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

const linesToDivs = (text: string) =>
  text
    .split("\n")
    .map((line) => (line === "" ? "<div><br></div>" : `<div>${line}</div>`))
    .join("");

/** Page HTML from any incoming text: HTML is balanced and sanitised, plain text becomes one div per line. */
export function cleanPageHtml(text: string): string {
  if (text.trim() === "") return "";
  const decoded = decodeEscapedHtml(text);
  if (looksLikeHtml(decoded)) {
    const html = sanitizeScratchpadHtml(balanceHtml(decoded));
    return isVisiblyEmptyHtml(html) ? "" : html;
  }
  return linesToDivs(escapeText(text.replace(/\r\n?/g, "\n")));
}

/**
 * The page markup of the editor's own sheet: sanitised, its text left as it is (an "&lt;b&gt;" in it is
 * text the user typed, never markup to decode); a page with nothing visible is empty. Text that stands
 * outside any block is put in one, line by line, so that the stored page holds a tag and is read back
 * as markup (`storedPageHtml`).
 */
export function cleanSheetHtml(html: string): string {
  if (html.trim() === "") return "";
  const clean = sanitizeScratchpadHtml(html);
  if (isVisiblyEmptyHtml(clean)) return "";
  return hasPageTags(clean) ? clean : linesToDivs(clean.replace(/\r\n?/g, "\n"));
}

/**
 * A stored page's HTML as the editor shows it. A page with tags of its own is markup: sanitised, and the
 * text in it stays text, angle brackets and entities included. A page without any (a pad kept as plain
 * text, or as escaped markup, before the editor wrote it) is read as incoming text is (`cleanPageHtml`)
 * when it holds lines or escaped tags, and otherwise as the markup of one line.
 */
export const storedPageHtml = memo(200, storedPageHtmlNow);

function storedPageHtmlNow(html: string): string {
  if (html.trim() === "") return "";
  if (!hasPageTags(html) && (ESCAPED_TAG.test(html) || /[\r\n]/.test(html))) return cleanPageHtml(html);
  return cleanSheetHtml(html);
}

/** Spoken text as page markup: HTML is cleaned; plain text keeps its lines and a little markdown. */
export function voiceTextToHtml(text: string): string {
  if (text.trim() === "") return "";
  if (looksLikeHtml(text)) {
    const html = balanceHtml(decodeEntities(text));
    const wrapped = /^\s*<(?:div|p)\b/i.test(html) ? html : `<div>${html}</div>`;
    return sanitizeScratchpadHtml(wrapped);
  }
  const marked = escapeText(text.replace(/\r\n?/g, "\n"))
    .replace(/~~(.+?)~~/g, "<s>$1</s>")
    .replace(/__(.+?)__/g, "<s>$1</s>")
    .replace(/\*\*(.+?)\*\*/g, "<b>$1</b>")
    .replace(/(^|[^*])\*([^*\n]+)\*(?!\*)/gm, "$1<i>$2</i>");
  return sanitizeScratchpadHtml(linesToDivs(marked));
}

// ---- pages ------------------------------------------------------------------------------------------

const escapeAttr = (s: string) => s.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

/**
 * Results of the page rules that parse HTML, by the page's text: a pad of many pages is looked at as a
 * whole on every keystroke, and all but the page being typed on are unchanged.
 */
function memo<T>(limit: number, f: (html: string) => T): (html: string) => T {
  const cache = new Map<string, T>();
  return (html: string) => {
    const hit = cache.get(html);
    if (hit !== undefined) return hit;
    const value = f(html);
    if (cache.size >= limit) cache.delete(cache.keys().next().value as string);
    cache.set(html, value);
    return value;
  };
}

/** The page's drawings taken out of its text and put back once each, after it, as ink slots. */
export const normalizePageMarkup = memo(200, normalizePageMarkupNow);

function normalizePageMarkupNow(html: string): string {
  if (!html) return "";
  if (!/data-sp-ink/i.test(html)) return isVisiblyEmptyHtml(html) ? "" : html;
  const body = parseBody(html);
  const seen = new Set<string>();
  const records: string[] = [];
  for (const el of Array.from(body.querySelectorAll("[data-sp-ink]"))) {
    const raw = el.getAttribute("data-sp-ink") ?? "";
    const d = readInkRecord(raw);
    if (d && !seen.has(d.id)) {
      seen.add(d.id);
      records.push(raw);
    }
    el.remove();
  }
  const rest = body.innerHTML;
  if (records.length === 0 && isVisiblyEmptyHtml(rest)) return "";
  return rest + records.map((r) => `<div class="${INK_SLOT_CLASS}" data-sp-ink="${escapeAttr(r)}"></div>`).join("");
}

/** The drawings of a page's HTML that hold at least one stroke. */
export const pageDrawingCount = memo(200, pageDrawingCountNow);

function pageDrawingCountNow(html: string): number {
  if (!/data-sp-ink/i.test(html)) return 0;
  return Array.from(parseBody(html).querySelectorAll("[data-sp-ink]")).filter((el) => readInkRecord(el.getAttribute("data-sp-ink"))).length;
}

const withoutSlots = (html: string) => html.replace(/<div\b[^>]*data-sp-ink="[^"]*"[^>]*>\s*<\/div>/gi, "");

// The text is looked at first: a page with words in it is not empty, and its markup need not be parsed.
const pageHtmlEmpty = memo(200, (html: string) => isVisiblyEmptyHtml(withoutSlots(html)) && pageDrawingCount(html) === 0);

export function isPageEmpty(page: ScratchpadPage): boolean {
  return pageHtmlEmpty(page.html);
}

const clampIndex = (i: number, count: number) => Math.min(Math.max(0, Math.floor(i)), Math.max(0, count - 1));

export function parseScratchpadDocument(text: string): ScratchpadDocument {
  const t = (text ?? "").trim();
  if (t === "") return { v: 1, i: 0, pages: [newPage()] };
  if (t.startsWith("{")) {
    try {
      const o = JSON.parse(t) as Record<string, unknown>;
      if (o && o.v === 1 && Array.isArray(o.pages) && o.pages.length > 0) {
        const pages = o.pages.slice(0, MAX_PAGES).map((p) => {
          const r = (p && typeof p === "object" ? p : {}) as Record<string, unknown>;
          return {
            id: typeof r.id === "string" && r.id ? r.id : newPageId(),
            html: normalizePageMarkup(typeof r.html === "string" ? r.html : ""),
            zoom: clampZoom(r.zoom),
          };
        });
        const i = typeof o.i === "number" && Number.isFinite(o.i) ? o.i : 0;
        return { v: 1, i: clampIndex(i, pages.length), pages };
      }
    } catch {
      // not JSON: one page of HTML
    }
  }
  return { v: 1, i: 0, pages: [{ id: newPageId(), html: normalizePageMarkup(text), zoom: 1 }] };
}

export function pruneEmptyPages(doc: ScratchpadDocument, target: number): ScratchpadDocument {
  if (doc.pages.length <= 1) {
    const pages = doc.pages.length ? doc.pages : [newPage()];
    return { v: 1, i: clampIndex(target, pages.length), pages };
  }
  const t = clampIndex(target, doc.pages.length);
  const kept = doc.pages.filter((p, k) => k === t || !isPageEmpty(p));
  if (kept.length === 0) return { v: 1, i: 0, pages: [newPage()] };
  const at = kept.indexOf(doc.pages[t]);
  return { v: 1, i: at < 0 ? 0 : at, pages: kept };
}

// Each page's JSON, kept with the page object it was written from (pages are replaced, never changed).
const pageJson = new WeakMap<ScratchpadPage, { id: string; html: string; zoom: number; json: string }>();

function jsonOfPage(p: ScratchpadPage): string {
  const zoom = clampZoom(p.zoom);
  const hit = pageJson.get(p);
  if (hit && hit.id === p.id && hit.html === p.html && hit.zoom === zoom) return hit.json;
  const json = JSON.stringify({ id: p.id, html: p.html, zoom });
  pageJson.set(p, { id: p.id, html: p.html, zoom, json });
  return json;
}

// The pages' JSON before and after one page (the one being edited), each joined once: an edit to that
// page then writes the pad as a few joined pieces, without copying the other pages' text again.
let around: { json: string[]; at: number; before: string; after: string } | null = null;

export function serializeScratchpadDocument(doc: ScratchpadDocument): string {
  const d = pruneEmptyPages(doc, doc.i);
  if (d.pages.length === 1 && d.i === 0 && clampZoom(d.pages[0].zoom) === 1) return d.pages[0].html;
  // The same text as JSON.stringify({ v: 1, i, pages }), put together from each page's own JSON.
  const json = d.pages.map(jsonOfPage);
  // The one page whose JSON changed since the last time (-1: none; -2: more than one, or other pages).
  let changed = -2;
  if (around && around.json.length === json.length) {
    changed = -1;
    for (let k = 0; k < json.length; k++) {
      if (json[k] === around.json[k]) continue;
      if (changed !== -1) {
        changed = -2;
        break;
      }
      changed = k;
    }
  }
  if (!around || changed === -2 || (changed >= 0 && changed !== around.at)) {
    const at = changed >= 0 ? changed : d.i;
    around = { json, at, before: json.slice(0, at).join(","), after: json.slice(at + 1).join(",") };
  }
  around.json = json;
  const { at, before, after } = around;
  return `{"v":1,"i":${d.i},"pages":[` + before + (at > 0 ? "," : "") + json[at] + (at < json.length - 1 ? "," : "") + after + "]}";
}

export function addScratchpadPage(doc: ScratchpadDocument): ScratchpadDocument {
  const d = pruneEmptyPages(doc, doc.i);
  const current = d.pages[d.i];
  if (isPageEmpty(current) || d.pages.length >= MAX_PAGES) return d;
  return { v: 1, i: d.pages.length, pages: [...d.pages, newPage(current.zoom)] };
}

export function goToScratchpadPage(doc: ScratchpadDocument, index: number): ScratchpadDocument {
  return pruneEmptyPages(doc, clampIndex(index, doc.pages.length));
}

/** The stored pad with the spoken text added to the end of its current page. */
export function appendVoiceText(stored: string, voice: string): string {
  const h = voiceTextToHtml(voice ?? "");
  if (!h) return stored;
  const doc = parseScratchpadDocument(stored);
  const page = doc.pages[doc.i];
  const before = storedPageHtml(page.html);
  const pages = doc.pages.map((p, k) => (k === doc.i ? { ...p, html: before + h } : p));
  return serializeScratchpadDocument({ ...doc, pages });
}

/** Visible characters of every page plus 80 for each drawing: a rough measure of how much the pad holds. */
export function scratchpadContentSize(stored: string): number {
  const doc = parseScratchpadDocument(stored);
  let size = 0;
  for (const p of doc.pages) {
    const text = decodeEntities(withoutSlots(p.html).replace(/<[^>]*>/g, " ")).replace(/\s+/g, " ").trim();
    size += text.length + 80 * pageDrawingCount(p.html);
  }
  return size;
}

/** The overlay's write: a single page replaces only the current page of a several-page pad. */
export function applyOverlayWrite(current: string, incoming: string): string {
  if (incoming === current) return current;
  const doc = parseScratchpadDocument(current);
  if (doc.pages.length > 1 && current.trim().startsWith("{")) {
    const next = parseScratchpadDocument(incoming);
    if (next.pages.length === 1) {
      const pages = doc.pages.map((p, k) => (k === doc.i ? { ...p, html: next.pages[0].html, zoom: next.pages[0].zoom } : p));
      return serializeScratchpadDocument({ ...doc, pages });
    }
  }
  return incoming;
}

/**
 * An edit made on `base` while the stored pad had already moved on to `current` (a voice append or an
 * overlay write arrived between a keystroke and the editor seeing it). Text added to the end of the edited
 * page is kept after the edit; any other change wins over the edit, which the editor then shows instead.
 */
export function rebaseEdit(base: string, edited: string, current: string): string {
  if (current === base) return edited;
  const b = parseScratchpadDocument(base);
  const c = parseScratchpadDocument(current);
  const e = parseScratchpadDocument(edited);
  if (b.pages.length !== c.pages.length || b.i !== c.i || e.i !== b.i || e.pages.length !== b.pages.length) return current;
  for (let k = 0; k < b.pages.length; k++) if (k !== b.i && (b.pages[k].html !== c.pages[k].html || b.pages[k].zoom !== c.pages[k].zoom)) return current;
  const before = storedPageHtml(b.pages[b.i].html);
  const after = c.pages[c.i].html;
  if (!after.startsWith(before)) return current;
  const added = after.slice(before.length);
  const pages = e.pages.map((p, k) => (k === e.i ? { ...p, html: storedPageHtml(p.html) + added } : p));
  return serializeScratchpadDocument({ ...e, pages });
}
