// The scratchpad's editor: one page at a time of the stored pad on a contenteditable sheet, driven by
// the browser's editing commands with inline CSS, with its own undo, zoom and page controls.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { IconButton } from "../ui";
import { registerEditMenuProvider, setDrawingPenActive, type EditMenuItem } from "../shell/editMenu";
import {
  addScratchpadPage,
  cleanPageHtml,
  clampZoom,
  goToScratchpadPage,
  isPageEmpty,
  normalizePageMarkup,
  parseScratchpadDocument,
  sanitizeScratchpadHtml,
  serializeScratchpadDocument,
  ZOOM_STEP,
  type ScratchpadDocument,
} from "./document";
import { emptyHistory, recordSnapshot, redo, undo, type PageHistory } from "./history";
import { DEFAULT_INK_COLOUR, type InkDrawing } from "./ink";
import { InkLayer, type InkTool } from "./InkLayer";
import { pageDrawings, withPageDrawings } from "./inkPage";
import { InkTools } from "./InkTools";
import "./scratchpad.css";

export interface ScratchpadEditorProps {
  value: string;
  /** `base` is the stored text the edit was made on; the store may have moved on since. */
  onChange: (next: string, base: string) => void;
  /** The small instance of the tutorial's playground: text only, no page controls. */
  compact?: boolean;
  placeholder?: string;
}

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

function placeCaret(root: HTMLElement, offset: number) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let left = offset;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const len = (n.textContent ?? "").length;
    if (left <= len) {
      const sel = window.getSelection();
      const r = document.createRange();
      r.setStart(n, left);
      r.collapse(true);
      sel?.removeAllRanges();
      sel?.addRange(r);
      return;
    }
    left -= len;
  }
}

const exec = (cmd: string, arg?: string) => {
  document.execCommand("styleWithCSS", false, "true");
  document.execCommand(cmd, false, arg);
};

export function ScratchpadEditor({ value, onChange, compact = false, placeholder = "Jot anything down…" }: ScratchpadEditorProps) {
  const sheet = useRef<HTMLDivElement>(null);
  const docRef = useRef<ScratchpadDocument>(parseScratchpadDocument(value));
  const lastValue = useRef(value);
  const shownHtml = useRef<string | null>(null);
  const composing = useRef(false);
  const pendingOutside = useRef<string | null>(null);
  const histories = useRef(new Map<string, PageHistory>());
  const [, rerender] = useState(0);
  const refresh = () => rerender((n) => n + 1);

  const doc = docRef.current;
  const page = doc.pages[doc.i];

  // Ink: the equipped tool, the pen, and the current page's drawings.
  const [tool, setTool] = useState<InkTool>("none");
  const [penWidth, setPenWidth] = useState(3);
  const [penColour, setPenColour] = useState(DEFAULT_INK_COLOUR);
  const inkActive = useRef({ active: false, cancel: () => {} });
  const drawings = useMemo(() => pageDrawings(page.html), [page.html]);
  useEffect(() => {
    setDrawingPenActive(tool !== "none");
    return () => setDrawingPenActive(false);
  }, [tool]);

  /** Shows the current page in the sheet when it differs from what is shown. */
  const paint = useCallback((keepCaret: boolean) => {
    const el = sheet.current;
    if (!el) return;
    const d = docRef.current;
    const html = d.pages[d.i].html;
    if (shownHtml.current === html) return;
    const offset = keepCaret ? caretOffset(el) : null;
    showHtml(el, html);
    shownHtml.current = html;
    if (offset !== null) placeCaret(el, offset);
  }, []);

  const emit = (next: ScratchpadDocument) => {
    docRef.current = next;
    const text = serializeScratchpadDocument(next);
    if (text === lastValue.current) return;
    const base = lastValue.current;
    lastValue.current = text;
    onChange(text, base);
  };

  /** Takes the sheet's own edits into the document; reports a change only when there is one. */
  const commitSheet = useCallback(() => {
    const el = sheet.current;
    if (!el) return;
    const d = docRef.current;
    const current = d.pages[d.i];
    const raw = el.innerHTML;
    const html = normalizePageMarkup(cleanPageHtml(raw));
    // What was loaded is shown sanitised; that alone is not an edit.
    if (html === current.html || html === normalizePageMarkup(cleanPageHtml(current.html))) return;
    const h = histories.current.get(current.id) ?? emptyHistory();
    histories.current.set(current.id, recordSnapshot(h, current.html, performance.now()));
    // The sheet already shows this edit; it is only redrawn for a change from elsewhere.
    shownHtml.current = html;
    const pages = d.pages.map((p, k) => (k === d.i ? { ...p, html } : p));
    docRef.current = { ...d, pages };
    const text = serializeScratchpadDocument({ ...d, pages });
    if (text !== lastValue.current) {
      const base = lastValue.current;
      lastValue.current = text;
      onChange(text, base);
    }
    refresh();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [onChange]);

  /** An outside change (voice, the overlay, another window): adopted at once, the caret kept. */
  const adopt = useCallback(
    (text: string) => {
      if (composing.current) {
        pendingOutside.current = text;
        return;
      }
      commitSheet();
      if (text === lastValue.current) return;
      lastValue.current = text;
      docRef.current = parseScratchpadDocument(text);
      paint(true);
      refresh();
    },
    [commitSheet, paint],
  );

  useEffect(() => {
    if (value !== lastValue.current) adopt(value);
  }, [value, adopt]);

  useLayoutEffect(() => paint(false));

  // The sheet's own input is committed when the editor goes away.
  useEffect(() => () => commitSheet(), [commitSheet]);

  const step = (which: "undo" | "redo") => {
    // While a stroke is being drawn, undo only cancels it.
    if (inkActive.current.active) {
      inkActive.current.cancel();
      return;
    }
    commitSheet();
    const d = docRef.current;
    const current = d.pages[d.i];
    const h = histories.current.get(current.id) ?? emptyHistory();
    const r = which === "undo" ? undo(h, current.html) : redo(h, current.html);
    if (!r) return;
    histories.current.set(current.id, r.history);
    emit({ ...d, pages: d.pages.map((p, k) => (k === d.i ? { ...p, html: r.html } : p)) });
    paint(false);
    refresh();
  };

  const zoomBy = (delta: number | null) => {
    commitSheet();
    const d = docRef.current;
    const z = delta === null ? 1 : clampZoom(d.pages[d.i].zoom + delta);
    emit({ ...d, pages: d.pages.map((p, k) => (k === d.i ? { ...p, zoom: z } : p)) });
    refresh();
  };

  const turnTo = (next: ScratchpadDocument) => {
    commitSheet();
    emit(next);
    paint(false);
    refresh();
  };

  const clearPage = () => {
    commitSheet();
    const d = docRef.current;
    const current = d.pages[d.i];
    histories.current.set(current.id, recordSnapshot(histories.current.get(current.id) ?? emptyHistory(), current.html, -Infinity));
    emit({ ...d, pages: d.pages.map((p, k) => (k === d.i ? { ...p, html: "" } : p)) });
    paint(false);
    refresh();
  };

  /** The current page's drawings replaced: committed as one undo step. */
  const commitDrawings = (next: InkDrawing[]) => {
    commitSheet();
    const d = docRef.current;
    const current = d.pages[d.i];
    const html = withPageDrawings(current.html, next);
    if (html === current.html) return;
    const h = histories.current.get(current.id) ?? emptyHistory();
    histories.current.set(current.id, recordSnapshot({ ...h, lastAt: -Infinity }, current.html, -Infinity));
    emit({ ...d, pages: d.pages.map((p, k) => (k === d.i ? { ...p, html } : p)) });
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

  // Window-wide keys: undo, redo and zoom, unless another field has the focus.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
      const t = e.target instanceof HTMLElement ? e.target : null;
      const inSheet = !!t && !!sheet.current && sheet.current.contains(t);
      if (!inSheet && t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable)) return;
      const k = e.key.toLowerCase();
      if (k === "z" && !e.shiftKey) step("undo");
      else if ((k === "z" && e.shiftKey) || k === "y") step("redo");
      else if (!compact && (k === "=" || k === "+")) zoomBy(ZOOM_STEP);
      else if (!compact && (k === "-" || k === "_")) zoomBy(-ZOOM_STEP);
      else if (!compact && k === "0") zoomBy(null);
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  // The context menu inside the sheet.
  useEffect(
    () =>
      registerEditMenuProvider((e) => {
        const el = sheet.current;
        if (!el || !(e.target instanceof Node) || !el.contains(e.target)) return null;
        const d = docRef.current;
        const h = histories.current.get(d.pages[d.i].id) ?? emptyHistory();
        const selected = (window.getSelection()?.toString() ?? "") !== "";
        const items: EditMenuItem[] = [];
        if (h.past.length) items.push({ id: "undo", label: "Undo", onSelect: () => step("undo") });
        if (h.future.length) items.push({ id: "redo", label: "Redo", onSelect: () => step("redo") });
        if (selected) {
          items.push({ id: "cut", label: "Cut", onSelect: () => document.execCommand("cut") });
          items.push({ id: "copy", label: "Copy", onSelect: () => document.execCommand("copy") });
        } else {
          items.push({ id: "paste", label: "Paste", onSelect: () => document.execCommand("paste") });
        }
        items.push({ id: "selectAll", label: "Select all", onSelect: () => { el.focus(); document.execCommand("selectAll"); } });
        return items;
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    const k = e.key.toLowerCase();
    if (k === "b") exec("bold");
    else if (k === "i") exec("italic");
    else if (k === "u" || (e.shiftKey && (k === "x" || k === "s"))) exec("strikeThrough");
    else return;
    e.preventDefault();
    commitSheet();
  };

  const onPaste = (e: React.ClipboardEvent) => {
    e.preventDefault();
    const html = e.clipboardData.getData("text/html");
    const text = e.clipboardData.getData("text/plain");
    const clean = cleanPageHtml(html || text);
    if (clean) exec("insertHTML", clean);
    commitSheet();
  };

  const onDrop = (e: React.DragEvent) => {
    const html = e.dataTransfer.getData("text/html");
    const text = e.dataTransfer.getData("text/plain");
    if (!html && !text) return;
    e.preventDefault();
    const clean = cleanPageHtml(html || text);
    if (clean) exec("insertHTML", clean);
    commitSheet();
  };

  const format = (cmd: string) => () => {
    sheet.current?.focus();
    exec(cmd);
    commitSheet();
  };

  const empty = isPageEmpty(page) && (sheet.current?.textContent ?? "") === "";
  const zoomPercent = Math.round(page.zoom * 100);

  return (
    <div className={`scratchpad-editor${compact ? " is-compact" : ""}`} data-scratchpad-pen={tool !== "none" ? "on" : undefined}>
      <div className="scratchpad-toolbar" role="toolbar" aria-label="Scratchpad tools">
        <IconButton label="Bold (Ctrl+B)" tooltip onMouseDown={(e) => e.preventDefault()} onClick={format("bold")}>
          <b>B</b>
        </IconButton>
        <IconButton label="Italic (Ctrl+I)" tooltip onMouseDown={(e) => e.preventDefault()} onClick={format("italic")}>
          <i>I</i>
        </IconButton>
        <IconButton label="Strikethrough (Ctrl+U / Ctrl+Shift+X)" tooltip onMouseDown={(e) => e.preventDefault()} onClick={format("strikeThrough")}>
          <s>S</s>
        </IconButton>
        <IconButton label="Bulleted list" tooltip onMouseDown={(e) => e.preventDefault()} onClick={format("insertUnorderedList")}>
          •
        </IconButton>
        <IconButton label="Numbered list" tooltip onMouseDown={(e) => e.preventDefault()} onClick={format("insertOrderedList")}>
          1.
        </IconButton>
        {!compact && <InkTools tool={tool} penWidth={penWidth} onTool={setTool} onPenWidth={setPenWidth} />}
        <span className="scratchpad-toolbar-sep" />
        <IconButton label="Undo (Ctrl+Z)" tooltip onClick={() => step("undo")}>
          ↶
        </IconButton>
        <IconButton label="Redo (Ctrl+Y)" tooltip onClick={() => step("redo")}>
          ↷
        </IconButton>
        {!compact && (
          <>
            <span className="scratchpad-toolbar-sep" />
            <IconButton label="Zoom out (Ctrl+-)" tooltip onClick={() => zoomBy(-ZOOM_STEP)}>
              −
            </IconButton>
            <span className="scratchpad-zoom" aria-label="Zoom">{zoomPercent}%</span>
            <IconButton label="Zoom in (Ctrl++)" tooltip onClick={() => zoomBy(ZOOM_STEP)}>
              +
            </IconButton>
            <span className="scratchpad-toolbar-sep" />
            <IconButton label="Previous page" tooltip disabled={doc.i === 0} onClick={() => turnTo(goToScratchpadPage(docRef.current, docRef.current.i - 1))}>
              ‹
            </IconButton>
            <span className="scratchpad-page-number" aria-label="Page">
              {doc.i + 1}/{doc.pages.length}
            </span>
            <IconButton label="Next page" tooltip disabled={doc.i >= doc.pages.length - 1} onClick={() => turnTo(goToScratchpadPage(docRef.current, docRef.current.i + 1))}>
              ›
            </IconButton>
            <IconButton label="Add page" tooltip onClick={() => turnTo(addScratchpadPage(docRef.current))}>
              ＋
            </IconButton>
            <IconButton label={empty ? "Page is already empty" : "Clear page"} tooltip disabled={empty} onClick={clearPage}>
              ⌫
            </IconButton>
          </>
        )}
      </div>
      <div className="scratchpad-sheet-scroll">
        <div
          ref={sheet}
          className="scratchpad-sheet"
          contentEditable
          suppressContentEditableWarning
          role="textbox"
          aria-multiline="true"
          aria-label="Scratchpad page"
          data-placeholder={placeholder}
          data-empty={empty ? "true" : "false"}
          style={{ zoom: page.zoom } as React.CSSProperties}
          onInput={() => {
            if (!composing.current) commitSheet();
          }}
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
        {!compact && (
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
        )}
      </div>
    </div>
  );
}
