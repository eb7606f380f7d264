// List keys of the scratchpad's sheet: "- " and "1. " start a list, Enter on an empty item leaves it,
// Backspace at the start of an item joins it to the one before. Each handler returns true when it
// changed the sheet (the caller then stops the browser's own handling and commits).

const BLOCKS = new Set(["DIV", "P", "LI"]);
const invisible = (s: string) => s.replace(/[\u200B\s]/g, "") === "";

function caretRange(root: HTMLElement): Range | null {
  const sel = window.getSelection();
  if (!sel || sel.rangeCount === 0 || !sel.isCollapsed) return null;
  const r = sel.getRangeAt(0);
  return root.contains(r.startContainer) ? r : null;
}

/** The block the caret is in: the nearest div, p or li inside the sheet, else the sheet itself. */
function blockAt(node: Node, root: HTMLElement): HTMLElement {
  for (let n: Node | null = node; n && n !== root; n = n.parentNode) {
    if (n instanceof HTMLElement && BLOCKS.has(n.tagName)) return n;
  }
  return root;
}

/** The block's text on one side of the caret. */
function textBeside(block: HTMLElement, r: Range, side: "before" | "after"): string {
  const part = document.createRange();
  part.selectNodeContents(block);
  if (side === "before") part.setEnd(r.startContainer, r.startOffset);
  else part.setStart(r.startContainer, r.startOffset);
  return part.toString();
}

export function placeCaretAt(node: Node, offset: number) {
  const sel = window.getSelection();
  const r = document.createRange();
  r.setStart(node, offset);
  r.collapse(true);
  sel?.removeAllRanges();
  sel?.addRange(r);
}

const emptyLine = () => {
  const div = document.createElement("div");
  div.appendChild(document.createElement("br"));
  return div;
};

const listOf = (li: HTMLElement) => (li.parentElement && (li.parentElement.tagName === "UL" || li.parentElement.tagName === "OL") ? li.parentElement : null);

/** The list item holding the caret, with its list, or null when the caret is not in one. */
function caretItem(root: HTMLElement): { r: Range; li: HTMLElement; list: HTMLElement } | null {
  const r = caretRange(root);
  if (!r) return null;
  const li = blockAt(r.startContainer, root);
  const list = li.tagName === "LI" ? listOf(li) : null;
  return list ? { r, li, list } : null;
}

/** The item goes (its list too once empty); the caret moves to the line that took its place. */
function dropItem(li: HTMLElement, list: HTMLElement, line: HTMLElement) {
  li.remove();
  if (!list.querySelector("li")) list.remove();
  placeCaretAt(line, 0);
}

/** A space typed after "-", "1." or "1)" alone at the end of a block: the block becomes a list item. */
export function startListOnSpace(root: HTMLElement, exec: (cmd: string) => void): boolean {
  const r = caretRange(root);
  if (!r) return false;
  const block = blockAt(r.startContainer, root);
  if (block.tagName === "LI" || block.closest("li")) return false;
  if (textBeside(block, r, "after") !== "") return false;
  const text = block.textContent ?? "";
  if (textBeside(block, r, "before") !== text) return false;
  const kind = text === "-" ? "insertUnorderedList" : text === "1." || text === "1)" ? "insertOrderedList" : null;
  if (!kind) return false;
  if (block === root) {
    const line = emptyLine();
    root.replaceChildren(line);
    placeCaretAt(line, 0);
  } else {
    block.replaceChildren(document.createElement("br"));
    placeCaretAt(block, 0);
  }
  exec(kind);
  return true;
}

/** Enter in an empty list item: the item becomes an empty line after the list (or where it was). */
export function leaveListOnEnter(root: HTMLElement): boolean {
  const at = caretItem(root);
  if (!at || !invisible(at.li.textContent ?? "")) return false;
  const { li, list } = at;
  const line = emptyLine();
  if (li === list.lastElementChild) list.after(line);
  else if (li === list.firstElementChild) list.before(line);
  else {
    const rest = document.createElement(list.tagName);
    while (li.nextSibling) rest.appendChild(li.nextSibling);
    list.after(line, rest);
  }
  dropItem(li, list, line);
  return true;
}

/** Backspace at the very start of a list item: joined to the previous item; an empty first item leaves. */
export function joinListItemOnBackspace(root: HTMLElement): boolean {
  const at = caretItem(root);
  if (!at || textBeside(at.li, at.r, "before") !== "") return false;
  const { li, list } = at;
  const prev = li.previousElementSibling;
  if (prev instanceof HTMLElement && prev.tagName === "LI") {
    const lastChild = prev.lastChild;
    if (lastChild instanceof HTMLBRElement && !invisible(li.textContent ?? "")) lastChild.remove();
    const at = prev.childNodes.length;
    while (li.firstChild) {
      const child = li.firstChild;
      if (child instanceof HTMLBRElement && prev.childNodes.length > 0 && child === li.lastChild) child.remove();
      else prev.appendChild(child);
    }
    li.remove();
    if (prev.childNodes.length === 0) prev.appendChild(document.createElement("br"));
    placeCaretAt(prev, Math.min(at, prev.childNodes.length));
    return true;
  }
  if (!invisible(li.textContent ?? "")) return false;
  const line = emptyLine();
  list.before(line);
  dropItem(li, list, line);
  return true;
}
