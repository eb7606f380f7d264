// The application's own right-click menu: editing commands for the focused text field, or the items
// a page registers for its own area.
import { useEffect, useLayoutEffect, useRef, useState } from "react";

export interface EditMenuItem {
  id: string;
  label: string;
  onSelect: () => void;
  /** false hides the item. */
  enabled?: boolean;
  danger?: boolean;
}

/** A page's answer for a context-menu event: its own items, "suppress" (no menu), or nothing. */
export type EditMenuProvider = (e: MouseEvent) => EditMenuItem[] | "suppress" | null | undefined;

const providers: EditMenuProvider[] = [];
let drawingPen = false;

/** Registers a provider (asked in registration order); returns the function that removes it. */
export function registerEditMenuProvider(p: EditMenuProvider): () => void {
  providers.push(p);
  return () => {
    const i = providers.indexOf(p);
    if (i >= 0) providers.splice(i, 1);
  };
}

/** Set by the scratchpad while its drawing pen is active: no menu then. */
export function setDrawingPenActive(on: boolean): void {
  drawingPen = on;
}

const TEXT_INPUT_TYPES = new Set(["", "text", "search", "email", "url", "tel", "password", "number"]);

/** The focused element when it is an editable, enabled, writable text field or editable content. */
export function editableTarget(el: Element | null): HTMLInputElement | HTMLTextAreaElement | HTMLElement | null {
  if (!el) return null;
  if (el instanceof HTMLInputElement) {
    return TEXT_INPUT_TYPES.has(el.type.toLowerCase()) && !el.disabled && !el.readOnly ? el : null;
  }
  if (el instanceof HTMLTextAreaElement) return !el.disabled && !el.readOnly ? el : null;
  if (el instanceof HTMLElement && (el.isContentEditable || ["", "true", "plaintext-only"].includes(el.getAttribute("contenteditable") ?? "false"))) return el;
  return null;
}

function hasSelection(el: HTMLElement): boolean {
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) {
    try {
      return el.selectionStart !== null && el.selectionEnd !== null && el.selectionStart !== el.selectionEnd;
    } catch {
      return false; // inputs without a selection (number) say so by throwing
    }
  }
  return (window.getSelection()?.toString() ?? "").length > 0;
}

function commandEnabled(cmd: string): boolean {
  try {
    return document.queryCommandEnabled(cmd);
  } catch {
    return false;
  }
}

function exec(cmd: string): void {
  try {
    document.execCommand(cmd);
  } catch {
    /* the browser refused the command */
  }
}

/** The default items for the focused element: editing commands of a text field, else none. */
export function defaultEditItems(focused: Element | null, isEnabled: (cmd: string) => boolean = commandEnabled): EditMenuItem[] {
  const el = editableTarget(focused);
  if (!el) return [];
  const item = (id: string, label: string, cmd: string): EditMenuItem => ({ id, label, onSelect: () => exec(cmd) });
  const items: EditMenuItem[] = [];
  if (isEnabled("undo")) items.push(item("undo", "Undo", "undo"));
  if (isEnabled("redo")) items.push(item("redo", "Redo", "redo"));
  if (hasSelection(el)) items.push(item("cut", "Cut", "cut"), item("copy", "Copy", "copy"), item("select-all", "Select all", "selectAll"));
  else items.push(item("paste", "Paste", "paste"), item("select-all", "Select all", "selectAll"));
  return items;
}

/** The menu for a context-menu event: null when no menu shows. */
export function menuItemsFor(e: MouseEvent, focused: Element | null = document.activeElement): EditMenuItem[] | null {
  if (drawingPen || document.querySelector('[data-scratchpad-pen="on"]')) return null;
  for (const p of [...providers]) {
    const answer = p(e);
    if (answer === "suppress") return null;
    if (Array.isArray(answer) && answer.length > 0) return visible(answer);
  }
  return visible(defaultEditItems(focused));
}

function visible(items: EditMenuItem[]): EditMenuItem[] | null {
  const shown = items.filter((i) => i.enabled !== false);
  return shown.length > 0 ? shown : null;
}

export const editMenuTimings = { closeMs: 180, ignoreCloseMs: 40, edgePx: 8 };

/** Keeps a menu of size w × h opened at (x, y) 8 px from the window's right and bottom edges. */
export function placeMenu(x: number, y: number, w: number, h: number, winW: number, winH: number): { left: number; top: number } {
  const e = editMenuTimings.edgePx;
  return { left: Math.max(0, Math.min(x, winW - e - w)), top: Math.max(0, Math.min(y, winH - e - h)) };
}

interface OpenMenu {
  items: EditMenuItem[];
  x: number;
  y: number;
  openedAt: number;
}

export function EditContextMenu() {
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [closing, setClosing] = useState(false);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const menuRef = useRef<OpenMenu | null>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  menuRef.current = menu;

  const close = (force = false) => {
    const m = menuRef.current;
    if (!m) return;
    if (!force && performance.now() - m.openedAt < editMenuTimings.ignoreCloseMs) return;
    setClosing(true);
    if (closeTimer.current) clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(() => {
      setMenu(null);
      setClosing(false);
      setPos(null);
    }, editMenuTimings.closeMs);
  };

  useEffect(() => {
    const onContext = (e: MouseEvent) => {
      e.preventDefault();
      const items = menuItemsFor(e);
      if (!items) return close(true);
      if (closeTimer.current) clearTimeout(closeTimer.current);
      setClosing(false);
      setPos(null);
      setMenu({ items, x: e.clientX, y: e.clientY, openedAt: performance.now() });
    };
    const onDown = (e: MouseEvent) => {
      if (ref.current && e.target instanceof Node && ref.current.contains(e.target)) return;
      close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    const onOther = () => close();
    document.addEventListener("contextmenu", onContext, true);
    document.addEventListener("mousedown", onDown, true);
    document.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", onOther);
    window.addEventListener("resize", onOther);
    return () => {
      document.removeEventListener("contextmenu", onContext, true);
      document.removeEventListener("mousedown", onDown, true);
      document.removeEventListener("keydown", onKey, true);
      window.removeEventListener("blur", onOther);
      window.removeEventListener("resize", onOther);
      if (closeTimer.current) clearTimeout(closeTimer.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useLayoutEffect(() => {
    if (!menu || !ref.current) return;
    const r = ref.current.getBoundingClientRect();
    setPos(placeMenu(menu.x, menu.y, r.width, r.height, window.innerWidth, window.innerHeight));
  }, [menu]);

  if (!menu) return null;
  return (
    <div
      ref={ref}
      role="menu"
      aria-label="Edit"
      className={`edit-context-menu${closing ? " is-closing" : ""}`}
      style={{ position: "fixed", left: pos?.left ?? menu.x, top: pos?.top ?? menu.y, visibility: pos ? "visible" : "hidden", zIndex: 2147483000 }}
    >
      {menu.items.map((item) => (
        <button
          key={item.id}
          type="button"
          role="menuitem"
          className={`edit-context-item${item.danger ? " is-danger" : ""}`}
          // Keep the focus (and the selection) in the field the command works on.
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => {
            item.onSelect();
            close(true);
          }}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}
