// The scratchpad's editor: one page at a time of the stored pad on a large dotted contenteditable
// sheet, driven by the browser's editing commands with inline CSS, with its own undo, zoom and page
// controls. The toolbar shrinks to fit its place.
import { forwardRef, startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { IconButton } from "../ui";
import { Menu, MenuItem, MenuSeparator } from "../ui/Menu";
import { Tooltip } from "../ui/Tooltip";
import { registerEditMenuProvider, setDrawingPenActive, type EditMenuItem } from "../shell/editMenu";
import { getActiveUserId } from "../auth/session";
import {
  addScratchpadPage,
  cleanPageHtml,
  clampZoom,
  goToScratchpadPage,
  INK_SLOT_CLASS,
  isPageEmpty,
  looksLikeHtml,
  MAX_PAGES,
  MAX_ZOOM,
  MIN_ZOOM,
  normalizePageMarkup,
  parseScratchpadDocument,
  sanitizeScratchpadHtml,
  scratchpadContentSize,
  serializeScratchpadDocument,
  storedPageHtml,
  ZOOM_STEP,
  type ScratchpadDocument,
} from "./document";
import { SheetCleaner } from "./sheetClean";
import { canRedo, canUndo, emptyHistory, historyLimits, pushSnapshot, redoStep, undoStep, type PageHistory, type Snapshot } from "./history";
import {
  DEFAULT_COLOUR,
  DEFAULT_PEN_WIDTH,
  defaultFormatting,
  FONT_GROUPS,
  FONT_SIZES,
  fontCss,
  HIGHLIGHTS,
  readFormatting,
  TEXT_COLOURS,
  type Formatting,
} from "./formatting";
import { joinListItemOnBackspace, leaveListOnEnter, placeCaretAt, startListOnSpace } from "./lists";
import { homeDurationMs, homeEasing, originArrowDegrees, typingScroll, wheelScroll } from "./motion";
import { TypingHint } from "./TypingHint";
import { loadFont, loadFontsOfPage } from "./fonts";
import { type InkDrawing } from "./ink";
import { InkLayer, type InkLayerHandle, type InkTool } from "./InkLayer";
import { pageDrawings, withPageDrawings } from "./inkPage";
import { InkTools } from "./InkTools";
import "./scratchpad.css";

export const SHEET_WIDTH = 4800;
export const SHEET_HEIGHT = 7200;
export const editorTimings = { clearFadeMs: 380, pageEntryMs: 220 };
export const DOT_SLIDER_KEY = "talvenor.scratchpad.dotSlider:";

export interface ScratchpadEditorProps {
  value: string;
  /** `base` is the stored text the edit was made on; the store may have moved on since. */
  onChange: (next: string, base: string) => void;
  /**
   * The store's text at this moment. The store can be ahead of `value`: a change from elsewhere may render
   * before the editor's own later edit that the store has already taken in, and adopting that render would
   * take the edit off the page. Such a render is passed over; the render of the store's text follows.
   */
  storedNow?: () => string;
  /** The small instance of the tutorial's playground: text only, no page, zoom or sheet controls. */
  compact?: boolean;
  /** A fixed hint for the empty page instead of the typing one. */
  placeholder?: string;
}

/** Where a page's ink slots start: the stored form keeps them after its text. */
const inkStart = (html: string) => html.indexOf(`<div class="${INK_SLOT_CLASS}"`);
const textOfPage = (html: string) => (inkStart(html) < 0 ? html : html.slice(0, inkStart(html)));
const inkOfPage = (html: string) => (inkStart(html) < 0 ? "" : html.slice(inkStart(html)));

/** Puts sanitised page HTML into the live sheet without handing it to the live document's parser. */
function showHtml(el: HTMLElement, html: string) {
  const inert = new DOMParser().parseFromString("<!doctype html><body></body>", "text/html");
  const range = inert.createRange();
  range.selectNodeContents(inert.body);
  inert.body.appendChild(range.createContextualFragment(sanitizeScratchpadHtml(html)));
  el.replaceChildren(...Array.from(inert.body.childNodes).map((n) => document.importNode(n, true)));
}

/** The caret as a count of text characters from the start of the sheet. */
function caretOffset(root: HTMLElement): number | null {
  const sel = window.getSelection();
  if (!sel || sel.rangeCount === 0 || !root.contains(sel.anchorNode)) return null;
  const r = document.createRange();
  r.selectNodeContents(root);
  r.setEnd(sel.anchorNode!, sel.anchorOffset);
  return r.toString().length;
}

/** The collapsed caret's box on screen, or null (a selection, or a caret with no box). */
function caretBox(root: HTMLElement): DOMRect | null {
  const sel = window.getSelection();
  if (!sel || sel.rangeCount === 0 || !sel.isCollapsed || !root.contains(sel.anchorNode)) return null;
  const range = sel.getRangeAt(0);
  // A document without layout (no range geometry) has no caret box to follow.
  if (typeof range.getClientRects !== "function") return null;
  let box: DOMRect | undefined = range.getClientRects()[0];
  if (!box) {
    // A caret in an empty line has no box of its own: the line's element gives it.
    const n = range.startContainer;
    const at = n instanceof Element ? (n.childNodes[range.startOffset] ?? n) : n.parentElement;
    if (at instanceof Element && at !== root) box = at.getBoundingClientRect();
  }
  return box && (box.height > 0 || box.width > 0) ? box : null;
}

function placeCaret(root: HTMLElement, offset: number) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let left = offset;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const len = (n.textContent ?? "").length;
    if (left <= len) {
      placeCaretAt(n, left);
      return;
    }
    left -= len;
  }
}

/** The selection as text offsets in the sheet: kept across changes to the sheet's elements. */
function selectionOffsets(root: HTMLElement): { start: number; end: number } | null {
  const sel = window.getSelection();
  if (!sel || sel.rangeCount === 0) return null;
  const r = sel.getRangeAt(0);
  if (!root.contains(r.startContainer) || !root.contains(r.endContainer)) return null;
  const before = document.createRange();
  before.selectNodeContents(root);
  before.setEnd(r.startContainer, r.startOffset);
  const start = before.toString().length;
  return { start, end: start + r.toString().length };
}

function pointAt(root: HTMLElement, offset: number): [Node, number] {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let left = offset;
  let last: Node | null = null;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const len = (n.textContent ?? "").length;
    if (left <= len) return [n, left];
    left -= len;
    last = n;
  }
  return last ? [last, (last.textContent ?? "").length] : [root, root.childNodes.length];
}

function selectOffsets(root: HTMLElement, o: { start: number; end: number }) {
  const [sn, so] = pointAt(root, o.start);
  const [en, eo] = o.end === o.start ? [sn, so] : pointAt(root, o.end);
  const r = document.createRange();
  r.setStart(sn, so);
  r.setEnd(en, eo);
  window.getSelection()?.removeAllRanges();
  window.getSelection()?.addRange(r);
}

function exec(cmd: string, arg?: string): boolean {
  try {
    document.execCommand("styleWithCSS", false, "true");
    return document.execCommand(cmd, false, arg);
  } catch {
    return false; // the browser refused the command
  }
}

/** Inserts cleaned HTML (or text) at the caret by hand, for a browser that refuses the editing command. */
function insertAtCaret(root: HTMLElement, html: string | null, text: string) {
  const sel = window.getSelection();
  let r = sel && sel.rangeCount > 0 ? sel.getRangeAt(0) : null;
  if (!r || !root.contains(r.startContainer)) {
    r = document.createRange();
    r.selectNodeContents(root);
    r.collapse(false);
  }
  r.deleteContents();
  const frag = document.createDocumentFragment();
  if (html === null) frag.appendChild(document.createTextNode(text));
  else {
    const holder = document.createElement("div");
    showHtml(holder, html);
    while (holder.firstChild) frag.appendChild(holder.firstChild);
  }
  const last = frag.lastChild;
  r.insertNode(frag);
  if (last) {
    const after = document.createRange();
    after.setStartAfter(last);
    after.collapse(true);
    sel?.removeAllRanges();
    sel?.addRange(after);
  }
}

/** Sizes are set with the browser's largest font size and then rewritten as pixels on spans. */
function fixFontSizes(root: HTMLElement, px: number) {
  for (const f of Array.from(root.querySelectorAll('font[size="7"]'))) {
    const span = document.createElement("span");
    span.style.fontSize = `${px}px`;
    while (f.firstChild) span.appendChild(f.firstChild);
    f.replaceWith(span);
  }
  for (const s of Array.from(root.querySelectorAll<HTMLElement>("[style*='xxx-large']"))) s.style.fontSize = `${px}px`;
}

function readDotSlider(): number {
  try {
    const raw = window.localStorage.getItem(DOT_SLIDER_KEY + (getActiveUserId() ?? "signed-out"));
    const n = raw === null ? 0 : Number(raw);
    return Number.isFinite(n) ? Math.min(100, Math.max(0, Math.round(n))) : 0;
  } catch {
    return 0;
  }
}

const dotOpacity = (slider: number) => 0.18 + (slider / 100) * 0.28;

function Sep() {
  return <span className="scratchpad-toolbar-sep" aria-hidden="true" />;
}

function Swatch({ colour }: { colour: string | null }) {
  return <span className={`scratchpad-swatch${colour ? "" : " is-none"}`} style={colour ? { background: colour } : undefined} aria-hidden="true" />;
}

function ScaledToolbar({ children }: { children: ReactNode }) {
  const frame = useRef<HTMLDivElement>(null);
  const bar = useRef<HTMLDivElement>(null);
  const [scale, setScale] = useState(1);
  const [height, setHeight] = useState<number | undefined>(undefined);
  useLayoutEffect(() => {
    const f = frame.current;
    const b = bar.current;
    if (!f || !b) return;
    const fit = () => {
      const need = b.scrollWidth;
      const room = f.clientWidth;
      const s = need > 0 && room > 0 ? Math.min(1, room / need) : 1;
      setScale(s);
      setHeight(b.offsetHeight ? b.offsetHeight * s : undefined);
    };
    fit();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(fit);
    ro.observe(f);
    ro.observe(b);
    return () => ro.disconnect();
  }, []);
  return (
    <div ref={frame} className="scratchpad-toolbar-frame" style={{ height }}>
      <div ref={bar} className="scratchpad-toolbar" role="toolbar" aria-label="Scratchpad tools" style={{ transform: scale < 1 ? `scale(${scale})` : undefined }}>
        {children}
      </div>
    </div>
  );
}

/**
 * The arrow towards the sheet's top-left origin. It follows the scroll position on its own: typing scrolls
 * the sheet along with the caret, and the rest of the toolbar stays as it is. It is turned in the scroll
 * event itself, so it changes in the frame of the scroll that moved it, with no render and no frame of its
 * own (React renders it once, and then its angle only when the element is new).
 */
const OriginArrow = forwardRef<HTMLSpanElement, { scroller: React.RefObject<HTMLDivElement | null> } & React.HTMLAttributes<HTMLSpanElement>>(
  function OriginArrow({ scroller, style, ...rest }, ref) {
    const own = useRef<HTMLSpanElement | null>(null);
    const setRef = useCallback(
      (el: HTMLSpanElement | null) => {
        own.current = el;
        if (typeof ref === "function") ref(el);
        else if (ref) ref.current = el;
      },
      [ref],
    );
    useEffect(() => {
      const sc = scroller.current;
      const el = own.current;
      if (!sc || !el) return;
      let shown: number | null = null;
      const follow = () => {
        const angle = originArrowDegrees(sc.scrollLeft, sc.scrollTop);
        if (angle === shown) return;
        shown = angle;
        el.style.transform = `rotate(${angle}deg)`;
        el.setAttribute("data-angle", String(Math.round(angle)));
      };
      follow();
      sc.addEventListener("scroll", follow, { passive: true });
      return () => sc.removeEventListener("scroll", follow);
    }, [scroller]);
    return (
      <span
        {...rest}
        ref={setRef}
        className="scratchpad-origin-arrow"
        role="img"
        aria-label="Direction to the top-left origin"
        data-angle={-135}
        style={{ ...style, transform: "rotate(-135deg)" }}
      >
        →
      </span>
    );
  },
);

export function ScratchpadEditor({ value, onChange, storedNow, compact = false, placeholder }: ScratchpadEditorProps) {
  const sheet = useRef<HTMLDivElement>(null);
  const lastSheet = useRef<HTMLDivElement | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const docRef = useRef<ScratchpadDocument>(null as unknown as ScratchpadDocument);
  if (docRef.current === null) docRef.current = parseScratchpadDocument(value);
  const lastValue = useRef(value);
  // What this editor reported since it last took a value from outside. The store's readers render after
  // the keystroke's frame, and a render may still carry one of these while a later one is on its way:
  // that is not a change from elsewhere.
  const ownReports = useRef<string[]>([]);
  const shownHtml = useRef<string | null>(null);
  const composing = useRef(false);
  const pendingOutside = useRef<string | null>(null);
  const histories = useRef(new Map<string, PageHistory>());
  const snapshotTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const savedRange = useRef<{ start: number; end: number } | null>(null);
  const ownPageHtml = useRef<string | null>(null);
  const lastReadAt = useRef<Element | null>(null);
  const pendingSize = useRef<number | null>(null);
  const cleaner = useRef<SheetCleaner>(null as unknown as SheetCleaner);
  if (cleaner.current === null) cleaner.current = new SheetCleaner();
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const storedNowRef = useRef(storedNow);
  storedNowRef.current = storedNow;
  const [, rerender] = useState(0);
  const refresh = () => rerender((n) => n + 1);

  const [fmt, setFmt] = useState<Formatting>(defaultFormatting);
  const [override, setOverride] = useState<Partial<Formatting>>({});
  // Whether a menu's choice is held over what the caret reads: typing drops it, and with none held the
  // keystroke asks React for nothing.
  const overrideHeld = useRef(false);
  const addOverride = (part: Partial<Formatting>) => {
    overrideHeld.current = true;
    setOverride((o) => ({ ...o, ...part }));
  };
  const [tool, setTool] = useState<InkTool>("none");
  const [penColour, setPenColour] = useState(DEFAULT_COLOUR);
  const [penWidth, setPenWidth] = useState(DEFAULT_PEN_WIDTH);
  const [dotSlider, setDotSlider] = useState(readDotSlider);
  const [clearing, setClearing] = useState(false);
  // A stroke or erase in progress, reported by the drawing layer.
  const inkActive = useRef<InkLayerHandle>({ active: false, cancel: () => {}, selected: null, remove: () => {} });

  const doc = docRef.current;
  const page = doc.pages[doc.i];
  // Drawings are re-read only when the page's ink slots (kept after its text) change.
  const inkPart = inkOfPage(page.html);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const drawings = useMemo(() => pageDrawings(inkPart), [inkPart]);
  const shownFmt: Formatting = { ...fmt, ...override };

  // ---- history ----------------------------------------------------------------------------------

  const historyOf = (id: string) => histories.current.get(id) ?? emptyHistory();
  const currentSnapshot = (): Snapshot => {
    const d = docRef.current;
    return { html: d.pages[d.i].html, zoom: d.pages[d.i].zoom };
  };
  /** Takes the snapshot now: the current page as it stands. */
  const snapshotNow = () => {
    if (snapshotTimer.current !== null) clearTimeout(snapshotTimer.current);
    snapshotTimer.current = null;
    const d = docRef.current;
    const id = d.pages[d.i].id;
    histories.current.set(id, pushSnapshot(historyOf(id), currentSnapshot()));
  };
  const snapshotSoon = () => {
    if (snapshotTimer.current !== null) clearTimeout(snapshotTimer.current);
    snapshotTimer.current = setTimeout(() => {
      snapshotTimer.current = null;
      snapshotNow();
      refresh();
    }, historyLimits.snapshotAfterMs);
  };
  /** The first snapshot of a page is the page as first shown. */
  const ensureHistory = () => {
    const d = docRef.current;
    const id = d.pages[d.i].id;
    if (!histories.current.has(id)) histories.current.set(id, pushSnapshot(emptyHistory(), currentSnapshot()));
  };

  // ---- showing and committing -------------------------------------------------------------------

  /** Shows the current page in the sheet when it differs from what is shown. */
  const paint = useCallback((keepCaret: boolean) => {
    const el = sheet.current;
    if (!el) return;
    const d = docRef.current;
    const html = textOfPage(d.pages[d.i].html);
    if (shownHtml.current === html) return;
    const offset = keepCaret ? caretOffset(el) : null;
    showHtml(el, storedPageHtml(html));
    shownHtml.current = html;
    loadFontsOfPage(html);
    if (offset !== null) placeCaret(el, offset);
  }, []);

  const report = (text: string) => {
    if (text === lastValue.current) return;
    const base = lastValue.current;
    lastValue.current = text;
    ownReports.current.push(text);
    if (ownReports.current.length > 32) ownReports.current.shift();
    onChangeRef.current(text, base);
  };

  const emit = (next: ScratchpadDocument) => {
    docRef.current = next;
    report(serializeScratchpadDocument(next));
  };

  /** The page HTML the sheet holds now, cleaned as it is stored, with the page's drawings after it. */
  const sheetHtml = (el: HTMLElement, pageHtml: string) => {
    const text = cleaner.current.html(el);
    const ink = inkOfPage(pageHtml);
    return ink ? text + ink : text;
  };

  /** Takes the sheet's own edits into the document; reports a change only when there is one. */
  const commitSheet = useCallback(() => {
    const el = sheet.current;
    if (!el) return false;
    if (pendingSize.current !== null) fixFontSizes(el, pendingSize.current);
    const d = docRef.current;
    const current = d.pages[d.i];
    const html = sheetHtml(el, current.html);
    // What was loaded is shown sanitised; that alone is not an edit. (Text this editor stored itself is
    // already in that form.)
    if (html === current.html) return false;
    if (current.html !== ownPageHtml.current && html === normalizePageMarkup(storedPageHtml(current.html))) return false;
    ownPageHtml.current = html;
    ensureHistory();
    // The sheet already shows this edit; it is only redrawn for a change from elsewhere.
    shownHtml.current = textOfPage(html);
    emit({ ...d, pages: d.pages.map((p, k) => (k === d.i ? { ...p, html } : p)) });
    snapshotSoon();
    refresh();
    return true;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  /** An outside change (voice, the overlay, a restore): adopted at once, the caret kept. */
  const adopt = useCallback(
    (text: string) => {
      if (composing.current) {
        pendingOutside.current = text;
        return;
      }
      commitSheet();
      if (text === lastValue.current) return;
      const own = lastValue.current;
      if (scratchpadContentSize(text) === 0 && scratchpadContentSize(own) > 0) {
        // An empty pad from elsewhere never wipes what is here: the editor's own content goes back.
        onChangeRef.current(own, text);
        return;
      }
      const old = docRef.current;
      const next = parseScratchpadDocument(text);
      // A bare page carries no id: keep the one its history is filed under.
      if (!text.trim().startsWith("{") && old.pages.length === 1) next.pages[0].id = old.pages[0].id;
      if (snapshotTimer.current !== null) snapshotNow();
      lastValue.current = text;
      ownReports.current = [];
      docRef.current = next;
      paint(true);
      refresh();
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [commitSheet, paint],
  );

  useEffect(() => {
    // (Once the store has caught up with the last report, the earlier ones are of no more use.)
    if (value === lastValue.current) {
      ownReports.current = [];
      return;
    }
    if (ownReports.current.includes(value)) return;
    if (storedNowRef.current && storedNowRef.current() !== value) return;
    adopt(value);
  }, [value, adopt]);

  useLayoutEffect(() => {
    const el = sheet.current;
    if (!el) return;
    cleaner.current.attach(el);
    return () => cleaner.current.detach();
  }, []);

  useLayoutEffect(() => {
    lastSheet.current = sheet.current;
    paint(false);
  });

  useEffect(() => {
    ensureHistory();
    return () => {
      if (snapshotTimer.current !== null) clearTimeout(snapshotTimer.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // On leaving, the larger of the document and what the sheet still shows is reported.
  useLayoutEffect(
    () => () => {
      const el = lastSheet.current;
      const d = docRef.current;
      let best = serializeScratchpadDocument(d);
      if (el && !composing.current) {
        const screen = serializeScratchpadDocument({ ...d, pages: d.pages.map((p, k) => (k === d.i ? { ...p, html: sheetHtml(el, p.html) } : p)) });
        if (scratchpadContentSize(screen) > scratchpadContentSize(best)) best = screen;
        else if (scratchpadContentSize(screen) === scratchpadContentSize(best) && screen !== best) best = screen;
      }
      report(best);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  // ---- undo, zoom, pages ------------------------------------------------------------------------

  const applySnapshot = (s: Snapshot) => {
    const d = docRef.current;
    emit({ ...d, pages: d.pages.map((p, k) => (k === d.i ? { ...p, html: s.html, zoom: s.zoom } : p)) });
    paint(false);
    refresh();
  };

  const step = (which: "undo" | "redo") => {
    // While a stroke is being drawn, undo only cancels it.
    if (inkActive.current.active) {
      inkActive.current.cancel();
      return;
    }
    commitSheet();
    if (snapshotTimer.current !== null) snapshotNow();
    ensureHistory();
    const id = docRef.current.pages[docRef.current.i].id;
    const r = which === "undo" ? undoStep(historyOf(id)) : redoStep(historyOf(id));
    if (!r) return;
    histories.current.set(id, r.history);
    applySnapshot(r.snapshot);
  };

  const setZoom = (z: number) => {
    commitSheet();
    const d = docRef.current;
    ensureHistory();
    emit({ ...d, pages: d.pages.map((p, k) => (k === d.i ? { ...p, zoom: clampZoom(z) } : p)) });
    snapshotSoon();
    refresh();
  };
  const zoomBy = (delta: number) => setZoom(docRef.current.pages[docRef.current.i].zoom + delta);

  const turnTo = (next: ScratchpadDocument) => {
    commitSheet();
    if (snapshotTimer.current !== null) snapshotNow();
    const before = docRef.current.pages[docRef.current.i].id;
    emit(next);
    ensureHistory();
    paint(false);
    const el = sheet.current;
    if (el && next.pages[next.i].id !== before && typeof el.animate === "function") {
      el.animate([{ opacity: 0, transform: "translateY(8px)" }, { opacity: 1, transform: "none" }], { duration: editorTimings.pageEntryMs, easing: "ease-out" });
    }
    refresh();
  };

  const clearPage = () => {
    commitSheet();
    setClearing(true);
    setTimeout(() => {
      setClearing(false);
      ensureHistory();
      const d = docRef.current;
      emit({ ...d, pages: d.pages.map((p, k) => (k === d.i ? { ...p, html: "" } : p)) });
      snapshotNow();
      paint(false);
      refresh();
    }, editorTimings.clearFadeMs);
  };

  // ---- drawings --------------------------------------------------------------------------------

  /** The current page's drawings replaced: committed and snapshot as one step. */
  const commitDrawings = (next: InkDrawing[]) => {
    commitSheet();
    ensureHistory();
    const d = docRef.current;
    const current = d.pages[d.i];
    const html = withPageDrawings(current.html, next);
    if (html === current.html) return;
    if (snapshotTimer.current !== null) snapshotNow();
    emit({ ...d, pages: d.pages.map((p, k) => (k === d.i ? { ...p, html } : p)) });
    snapshotNow();
    paint(true);
    refresh();
  };

  const findDrawing = (id: string): InkDrawing | null => {
    for (const p of docRef.current.pages) {
      const found = pageDrawings(p.html).find((x) => x.id === id);
      if (found) return found;
    }
    return null;
  };

  /** A caption arrived: written into whichever page holds the drawing. */
  const applyCaption = (id: string, caption: string) => {
    const at = docRef.current.pages.findIndex((p) => pageDrawings(p.html).some((x) => x.id === id));
    if (at < 0) return;
    if (at === docRef.current.i) commitSheet();
    const d = docRef.current;
    const html = withPageDrawings(d.pages[at].html, pageDrawings(d.pages[at].html).map((x) => (x.id === id ? { ...x, caption } : x)));
    emit({ ...d, pages: d.pages.map((p, k) => (k === at ? { ...p, html } : p)) });
    if (at === d.i) paint(true);
    refresh();
  };

  // ---- formatting -------------------------------------------------------------------------------

  /** Puts the focus and the last selection back into the sheet before a toolbar command. */
  const restoreSelection = () => {
    const el = sheet.current;
    if (!el) return;
    el.focus({ preventScroll: true });
    if (savedRange.current) selectOffsets(el, savedRange.current);
  };

  const readBack = useCallback((force?: unknown) => {
    const el = sheet.current;
    const sel = window.getSelection();
    if (!el || !sel || sel.rangeCount === 0 || !el.contains(sel.anchorNode)) return;
    // A selection change while the focus is elsewhere (a menu opening) is not the user's.
    if (!el.contains(document.activeElement)) return;
    savedRange.current = selectionOffsets(el);
    const node = sel.anchorNode!;
    const at = node instanceof Element ? node : node.parentElement;
    if (!at) return;
    // Typing on within the same element changes nothing the toolbar shows.
    if (at === lastReadAt.current && force !== true) return;
    lastReadAt.current = at;
    const next = readFormatting(at, el);
    setFmt((f) => (JSON.stringify(f) === JSON.stringify(next) ? f : next));
  }, []);

  useEffect(() => {
    document.addEventListener("selectionchange", readBack);
    return () => document.removeEventListener("selectionchange", readBack);
  }, [readBack]);

  const command = (cmd: string, arg?: string) => {
    restoreSelection();
    const kept = savedRange.current;
    exec(cmd, arg);
    // The command rebuilt the elements around the text; the same text stays selected.
    if (kept && sheet.current) selectOffsets(sheet.current, kept);
    commitSheet();
    readBack(true);
  };

  const chooseFont = (font: string) => {
    void loadFont(font);
    command("fontName", fontCss(font));
    addOverride({ font });
  };

  const chooseSize = (size: number) => {
    restoreSelection();
    pendingSize.current = size;
    try {
      document.execCommand("styleWithCSS", false, "false");
      document.execCommand("fontSize", false, "7");
    } catch {
      /* refused */
    }
    const kept = savedRange.current;
    if (sheet.current) {
      fixFontSizes(sheet.current, size);
      // The text stays selected for the next command.
      if (kept) selectOffsets(sheet.current, kept);
    }
    commitSheet();
    readBack(true);
    addOverride({ size });
  };

  const chooseColour = (colour: string) => {
    if (tool === "pen") {
      setPenColour(colour);
      return;
    }
    command("foreColor", colour);
    addOverride({ colour });
  };

  const chooseHighlight = (highlight: string | null) => {
    command("hiliteColor", highlight ?? "transparent");
    addOverride({ highlight });
  };

  const dropOverride = () => {
    if (!overrideHeld.current) return;
    overrideHeld.current = false;
    setOverride((o) => (Object.keys(o).length ? {} : o));
  };

  // ---- pen and eraser ---------------------------------------------------------------------------

  useEffect(() => {
    setDrawingPenActive(tool !== "none");
    return () => setDrawingPenActive(false);
  }, [tool]);

  // ---- keys, wheel, scroll ----------------------------------------------------------------------

  // Window-wide keys: undo, redo and zoom, unless another field has the focus. Subscribed once; the
  // handler of the latest render is the one called.
  const windowKey = useRef<(e: KeyboardEvent) => void>(() => {});
  windowKey.current = (e: KeyboardEvent) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    const t = e.target instanceof HTMLElement ? e.target : null;
    const inSheet = !!t && !!sheet.current && sheet.current.contains(t);
    if (!inSheet && t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable)) return;
    const k = e.key.toLowerCase();
    if (k === "z" && !e.shiftKey) step("undo");
    else if ((k === "z" && e.shiftKey) || k === "y") step("redo");
    else if (!compact && (k === "=" || k === "+")) zoomBy(ZOOM_STEP);
    else if (!compact && (k === "-" || k === "_")) zoomBy(-ZOOM_STEP);
    else if (!compact && k === "0") setZoom(1);
    else return;
    e.preventDefault();
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => windowKey.current(e);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // The wheel: Ctrl zooms; otherwise it scrolls, Shift sideways.
  useEffect(() => {
    const sc = scroller.current;
    if (!sc || compact) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      if (e.ctrlKey || e.metaKey) {
        if (e.deltaY !== 0) zoomByRef.current(e.deltaY > 0 ? -ZOOM_STEP : ZOOM_STEP);
        return;
      }
      const d = wheelScroll(e, { width: sc.clientWidth, height: sc.clientHeight });
      sc.scrollBy({ left: d.left, top: d.top });
    };
    sc.addEventListener("wheel", onWheel, { passive: false });
    return () => sc.removeEventListener("wheel", onWheel);
  }, [compact]);
  const zoomByRef = useRef(zoomBy);
  zoomByRef.current = zoomBy;

  /**
   * Typing near an edge of the view moves the sheet on by a third of the view at once (then the next
   * keys only draw their own few pixels) instead of a few pixels with every key.
   */
  const keepCaretAhead = () => {
    const sc = scroller.current;
    const el = sheet.current;
    if (!sc || !el || compact) return;
    const caret = caretBox(el);
    if (!caret) return;
    const box = el.getBoundingClientRect();
    if (box.width <= 0) return;
    // The caret in the view's own pixels. It is measured against the sheet's box, which shares its frame
    // whatever the page's zoom and the stage's scale (the sheet starts at the scrolled area's origin).
    const px = (SHEET_WIDTH * docRef.current.pages[docRef.current.i].zoom) / box.width;
    const d = typingScroll(
      {
        left: (caret.left - box.left) * px - sc.scrollLeft,
        right: (caret.right - box.left) * px - sc.scrollLeft,
        top: (caret.top - box.top) * px - sc.scrollTop,
        bottom: (caret.bottom - box.top) * px - sc.scrollTop,
      },
      { width: sc.clientWidth, height: sc.clientHeight },
    );
    if (d.left === 0 && d.top === 0) return;
    const left = Math.max(0, Math.min(sc.scrollWidth - sc.clientWidth, Math.round(sc.scrollLeft + d.left)));
    const top = Math.max(0, Math.min(sc.scrollHeight - sc.clientHeight, Math.round(sc.scrollTop + d.top)));
    if (Math.abs(left - sc.scrollLeft) >= 1 || Math.abs(top - sc.scrollTop) >= 1) sc.scrollTo({ left, top, behavior: "instant" });
  };

  const homeAnimation = useRef<number | null>(null);
  const goHome = () => {
    const sc = scroller.current;
    if (!sc) return;
    if (homeAnimation.current !== null) cancelAnimationFrame(homeAnimation.current);
    const fromLeft = sc.scrollLeft;
    const fromTop = sc.scrollTop;
    const duration = homeDurationMs(Math.hypot(fromLeft, fromTop));
    const start = performance.now();
    const frame = (now: number) => {
      const t = Math.min(1, (now - start) / duration);
      const k = 1 - homeEasing(t);
      sc.scrollTo({ left: fromLeft * k, top: fromTop * k });
      homeAnimation.current = t < 1 ? requestAnimationFrame(frame) : null;
    };
    homeAnimation.current = requestAnimationFrame(frame);
  };
  useEffect(() => () => {
    if (homeAnimation.current !== null) cancelAnimationFrame(homeAnimation.current);
  }, []);

  const changeDots = (n: number) => {
    setDotSlider(n);
    try {
      window.localStorage.setItem(DOT_SLIDER_KEY + (getActiveUserId() ?? "signed-out"), String(n));
    } catch {
      /* storage full or refused: the setting lasts this session */
    }
  };

  // ---- context menu -----------------------------------------------------------------------------

  useEffect(
    () =>
      registerEditMenuProvider((e) => {
        const el = sheet.current;
        const root = scroller.current;
        if (!el || !(e.target instanceof Node) || !(el.contains(e.target) || root?.contains(e.target))) return null;
        const d = docRef.current;
        const h = historyOf(d.pages[d.i].id);
        const pending = snapshotTimer.current !== null;
        const selected = (window.getSelection()?.toString() ?? "") !== "";
        const items: EditMenuItem[] = [];
        if (canUndo(h) || pending) items.push({ id: "undo", label: "Undo", onSelect: () => step("undo") });
        if (canRedo(h) && !pending) items.push({ id: "redo", label: "Redo", onSelect: () => step("redo") });
        if (selected) {
          items.push({ id: "cut", label: "Cut", onSelect: () => exec("cut") });
          items.push({ id: "copy", label: "Copy", onSelect: () => exec("copy") });
        } else {
          items.push({ id: "paste", label: "Paste", onSelect: () => pasteFromClipboard() });
        }
        items.push({
          id: "selectAll",
          label: "Select all",
          onSelect: () => {
            el.focus();
            const r = document.createRange();
            r.selectNodeContents(el);
            window.getSelection()?.removeAllRanges();
            window.getSelection()?.addRange(r);
          },
        });
        const drawing = inkActive.current.selected;
        if (drawing) items.push({ id: "deleteDrawing", label: "Delete drawing", danger: true, onSelect: () => inkActive.current.remove(drawing) });
        return items;
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  // ---- paste and drop ---------------------------------------------------------------------------

  const insertIncoming = (html: string, text: string) => {
    const el = sheet.current;
    if (!el) return;
    const markup = html || (text && looksLikeHtml(text) ? text : "");
    if (markup) {
      const clean = cleanPageHtml(markup);
      if (clean && !exec("insertHTML", clean)) insertAtCaret(el, clean, "");
    } else if (text) {
      if (!exec("insertText", text)) insertAtCaret(el, null, text);
    }
    commitSheet();
  };

  const pasteFromClipboard = () => {
    restoreSelection();
    const clip = navigator.clipboard;
    if (!clip?.readText) {
      exec("paste");
      return;
    }
    clip.readText().then(
      (text) => {
        restoreSelection();
        insertIncoming("", text);
      },
      () => exec("paste"),
    );
  };

  const onPaste = (e: React.ClipboardEvent) => {
    e.preventDefault();
    insertIncoming(e.clipboardData.getData("text/html"), e.clipboardData.getData("text/plain"));
  };

  const onDrop = (e: React.DragEvent) => {
    e.preventDefault();
    if (e.dataTransfer.files && e.dataTransfer.files.length > 0) return;
    const html = e.dataTransfer.getData("text/html");
    const text = e.dataTransfer.getData("text/plain");
    if (!html && !text) return;
    const at = (document as Document & { caretRangeFromPoint?: (x: number, y: number) => Range | null }).caretRangeFromPoint?.(e.clientX, e.clientY);
    if (at && sheet.current?.contains(at.startContainer)) {
      window.getSelection()?.removeAllRanges();
      window.getSelection()?.addRange(at);
    }
    insertIncoming(html, text);
  };

  // ---- keys in the sheet ------------------------------------------------------------------------

  const onKeyDown = (e: React.KeyboardEvent) => {
    const el = sheet.current;
    if (!el) return;
    const plain = !e.ctrlKey && !e.metaKey && !e.altKey;
    if (plain && e.key === " " && !composing.current && startListOnSpace(el, (cmd) => exec(cmd))) {
      e.preventDefault();
      commitSheet();
      return;
    }
    if (plain && e.key === "Enter" && !e.shiftKey && !composing.current && leaveListOnEnter(el)) {
      e.preventDefault();
      commitSheet();
      return;
    }
    if (plain && e.key === "Backspace" && !composing.current && joinListItemOnBackspace(el)) {
      e.preventDefault();
      commitSheet();
      return;
    }
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    const k = e.key.toLowerCase();
    if (k === "b" && !e.shiftKey) exec("bold");
    else if (k === "i" && !e.shiftKey) exec("italic");
    else if ((k === "u" && !e.shiftKey) || (e.shiftKey && (k === "x" || k === "s"))) exec("strikeThrough");
    else return;
    e.preventDefault();
    commitSheet();
    readBack(true);
  };

  // ---- view -------------------------------------------------------------------------------------

  const empty = (sheet.current?.textContent ?? "") === "" && isPageEmpty(page);
  const zoomPercent = Math.round(page.zoom * 100);
  const h = historyOf(page.id);
  const pendingSnapshot = snapshotTimer.current !== null;
  const keepFocus = (e: React.MouseEvent) => e.preventDefault();
  const colourShown = tool === "pen" ? penColour : shownFmt.colour;

  // The toolbar is rebuilt only when something it shows changes, not on every keystroke.
  const renderToolbar = () => {
    const fontMenu = (
      <Menu
        label="Font"
        align="start"
        width={240}
        maxHeight={420}
        trigger={
          <button type="button" className="ui-select-trigger scratchpad-font-trigger" aria-label="Font" onMouseDown={keepFocus}>
            <span className="scratchpad-font-aa" style={{ fontFamily: fontCss(shownFmt.font) }}>
              Aa
            </span>
            <span className="scratchpad-font-name">{shownFmt.font}</span>
          </button>
        }
      >
        {FONT_GROUPS.map((g, gi) => (
          <div key={g.name} role="group" aria-label={g.name}>
            {gi > 0 && <MenuSeparator />}
            <div className="scratchpad-menu-group">{g.name}</div>
            {g.fonts.map((f) => (
              <MenuItem key={f} checked={shownFmt.font === f} onSelect={() => chooseFont(f)}>
                <span style={{ fontFamily: fontCss(f) }} onMouseEnter={() => void loadFont(f)}>
                  {f}
                </span>
              </MenuItem>
            ))}
          </div>
        ))}
      </Menu>
    );

    const sizeMenu = (
      <Menu
        label="Size"
        align="start"
        width={120}
        trigger={
          <button type="button" className="ui-select-trigger scratchpad-size-trigger" aria-label="Size" onMouseDown={keepFocus}>
            {shownFmt.size}
          </button>
        }
      >
        {FONT_SIZES.map((s) => (
          <MenuItem key={s} checked={shownFmt.size === s} onSelect={() => chooseSize(s)}>
            {s}
          </MenuItem>
        ))}
      </Menu>
    );

    const colourLabel = tool === "pen" ? "Pen color" : "Text color";
    const colourMenu = (
      <Menu
        label={colourLabel}
        align="start"
        width={200}
        trigger={
          <button type="button" className="ui-icon-button ui-icon-button--ghost" aria-label={colourLabel} title={colourLabel} onMouseDown={keepFocus}>
            <span className="scratchpad-colour-a" style={{ borderColor: colourShown }}>
              A
            </span>
          </button>
        }
      >
        {TEXT_COLOURS.map((c) => (
          <MenuItem key={c.name} checked={colourShown === c.value} onSelect={() => chooseColour(c.value!)}>
            <Swatch colour={c.value} /> {c.name}
          </MenuItem>
        ))}
      </Menu>
    );

    const highlightMenu = (
      <Menu
        label="Highlight"
        align="start"
        width={200}
        trigger={
          <button type="button" className="ui-icon-button ui-icon-button--ghost" aria-label="Highlight" title="Highlight" onMouseDown={keepFocus}>
            <Swatch colour={shownFmt.highlight} />
          </button>
        }
      >
        {HIGHLIGHTS.map((c) => (
          <MenuItem key={c.name} checked={shownFmt.highlight === c.value} onSelect={() => chooseHighlight(c.value)}>
            <Swatch colour={c.value} /> {c.name}
          </MenuItem>
        ))}
      </Menu>
    );

    const fmtButton = (label: string, cmd: string, on: boolean, glyph: ReactNode) => (
      <IconButton label={label} tooltip aria-pressed={on} className={on ? "is-on" : undefined} onMouseDown={keepFocus} onClick={() => command(cmd)}>
        {glyph}
      </IconButton>
    );

    return (
      <ScaledToolbar>
        {fontMenu}
        {sizeMenu}
        <Sep />
        {fmtButton("Bold (Ctrl+B)", "bold", shownFmt.bold, <b>B</b>)}
        {fmtButton("Italic (Ctrl+I)", "italic", shownFmt.italic, <i>I</i>)}
        {fmtButton("Strikethrough (Ctrl+U / Ctrl+Shift+X)", "strikeThrough", shownFmt.strike, <s>S</s>)}
        {fmtButton("Bulleted list", "insertUnorderedList", false, "•")}
        {fmtButton("Numbered list", "insertOrderedList", false, "1.")}
        <Sep />
        {colourMenu}
        {highlightMenu}
        {!compact && <InkTools tool={tool} penWidth={penWidth} onTool={setTool} onPenWidth={setPenWidth} />}
        <Sep />
        <IconButton label="Undo (Ctrl+Z)" tooltip disabled={!canUndo(h) && !pendingSnapshot} onMouseDown={keepFocus} onClick={() => step("undo")}>
          ↶
        </IconButton>
        <IconButton label="Redo (Ctrl+Y)" tooltip disabled={!canRedo(h) || pendingSnapshot} onMouseDown={keepFocus} onClick={() => step("redo")}>
          ↷
        </IconButton>
        {!compact && (
          <>
            <Sep />
            <IconButton label="Zoom out (Ctrl+-)" tooltip disabled={page.zoom <= MIN_ZOOM} onClick={() => zoomBy(-ZOOM_STEP)}>
              −
            </IconButton>
            <span className="scratchpad-zoom" aria-label="Zoom">
              {zoomPercent}%
            </span>
            <IconButton label="Zoom in (Ctrl++)" tooltip disabled={page.zoom >= MAX_ZOOM} onClick={() => zoomBy(ZOOM_STEP)}>
              +
            </IconButton>
            <Sep />
            <Tooltip content="Direction to the top-left origin">
              <OriginArrow scroller={scroller} />
            </Tooltip>
            <IconButton label="Scroll to origin" tooltip onClick={goHome}>
              ⌂
            </IconButton>
            <Tooltip content="Dot grid visibility">
              <input type="range" className="scratchpad-slider" aria-label="Dot grid visibility" min={0} max={100} step={1} value={dotSlider} onChange={(e) => changeDots(Number(e.target.value))} />
            </Tooltip>
            <Sep />
            <IconButton label="Previous page" tooltip disabled={doc.i === 0} onClick={() => turnTo(goToScratchpadPage(docRef.current, docRef.current.i - 1))}>
              ‹
            </IconButton>
            <span className="scratchpad-page-number" aria-label="Page">
              {doc.i + 1}/{doc.pages.length}
            </span>
            <IconButton label="Next page" tooltip disabled={doc.i >= doc.pages.length - 1} onClick={() => turnTo(goToScratchpadPage(docRef.current, docRef.current.i + 1))}>
              ›
            </IconButton>
            <IconButton label="Add page" tooltip disabled={empty || doc.pages.length >= MAX_PAGES} onClick={() => turnTo(addScratchpadPage(docRef.current))}>
              ＋
            </IconButton>
            <IconButton label={empty ? "Page is already empty" : "Clear page"} tooltip disabled={empty || clearing} onClick={clearPage}>
              ✕
            </IconButton>
          </>
        )}
      </ScaledToolbar>
    );
  };
  const toolbar = useMemo(
    renderToolbar,
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [JSON.stringify(shownFmt), tool, penColour, penWidth, dotSlider, page.zoom, doc.i, doc.pages.length, empty, canUndo(h), canRedo(h), pendingSnapshot, clearing, compact],
  );
  const inkLayer = useMemo(
    () =>
      compact ? null : (
        <InkLayer
          drawings={drawings}
          zoom={page.zoom}
          tool={tool}
          penColour={penColour}
          penWidth={penWidth}
          onUnequip={() => setTool("none")}
          onCommit={commitDrawings}
          getDrawing={findDrawing}
          applyCaption={applyCaption}
          activeRef={inkActive}
        />
      ),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [drawings, page.zoom, tool, penColour, penWidth, compact],
  );

  return (
    <div className={`scratchpad-editor${compact ? " is-compact" : ""}`} data-scratchpad-pen={tool !== "none" ? "on" : undefined} data-tool={tool}>
      {toolbar}
      <div className="scratchpad-sheet-scroll" ref={scroller}>
        <div
          ref={sheet}
          className={`scratchpad-sheet${clearing ? " is-clearing" : ""}`}
          contentEditable
          suppressContentEditableWarning
          role="textbox"
          aria-multiline="true"
          aria-label="Scratchpad page"
          data-empty={empty ? "true" : "false"}
          spellCheck={false}
          style={
            {
              zoom: compact ? undefined : page.zoom,
              width: compact ? undefined : SHEET_WIDTH,
              minHeight: compact ? undefined : SHEET_HEIGHT,
              "--sp-dot-alpha": dotOpacity(dotSlider).toFixed(3),
              "--sp-clear-ms": `${editorTimings.clearFadeMs}ms`,
            } as React.CSSProperties
          }
          onInput={() => {
            dropOverride();
            // The sheet already shows the keystroke: the document is taken and reported now, and what
            // re-renders because of it (the toolbar's state, the store's readers) renders after the
            // frame that paints the key.
            if (!composing.current) startTransition(() => void commitSheet());
            keepCaretAhead();
          }}
          onMouseUp={dropOverride}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => {
            composing.current = false;
            commitSheet();
            const outside = pendingOutside.current;
            pendingOutside.current = null;
            if (outside !== null) adopt(outside);
          }}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          onDrop={onDrop}
        />
        {inkLayer}
        <TypingHint shown={empty} fixed={placeholder} typing={empty && !placeholder && !clearing} zoom={compact ? undefined : page.zoom} />
      </div>
    </div>
  );
}
