import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DOT_SLIDER_KEY, editorTimings, ScratchpadEditor } from "./ScratchpadEditor";
import { emptyHistory, historyLimits, pushSnapshot, redoStep, undoStep } from "./history";
import { fontFromFamily, matchSwatch, nearestSize, HIGHLIGHTS, TEXT_COLOURS } from "./formatting";
import { homeDurationMs, homeEasing, originArrowDegrees, typingScroll, wheelScroll } from "./motion";
import { PLACEHOLDER_PHRASES, placeholderTimings } from "./placeholder";
import { menuItemsFor } from "../shell/editMenu";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  window.localStorage.clear();
});

const sheet = () => screen.getByRole("textbox", { name: "Scratchpad page" });

function typeInto(html: string) {
  sheet().innerHTML = html;
  fireEvent.input(sheet());
}

function caretIn(node: Node, offset: number) {
  const r = document.createRange();
  r.setStart(node, offset);
  r.collapse(true);
  window.getSelection()!.removeAllRanges();
  window.getSelection()!.addRange(r);
}

/** An editor whose value follows what it reports, as the page's store does. */
function controlled(initial: string, props: { compact?: boolean } = {}) {
  let value = initial;
  const onChange = vi.fn((v: string) => (value = v));
  const view = render(<ScratchpadEditor value={value} onChange={onChange} {...props} />);
  const sync = () => view.rerender(<ScratchpadEditor value={value} onChange={onChange} {...props} />);
  return { onChange, view, sync, get value() { return value; } };
}

const zoomOf = (stored: string) => (stored.startsWith("{") ? JSON.parse(stored).pages[JSON.parse(stored).i].zoom : 1);

describe("the editor", { timeout: 30_000 }, () => {
  it("shows the sanitised page and reports only real changes", () => {
    const onChange = vi.fn();
    render(<ScratchpadEditor value={'<div>a<img src=x onerror="window.bad=1"></div>'} onChange={onChange} />);
    expect(sheet().innerHTML).toBe("<div>a</div>");
    fireEvent.input(sheet());
    expect(onChange).not.toHaveBeenCalled();
    typeInto("<div>ab</div>");
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange.mock.lastCall![0]).toBe("<div>ab</div>");
    typeInto("<ul><li>one</li></ul>");
    expect(onChange.mock.lastCall![0]).toBe("<ul><li>one</li></ul>");
  });

  it("adopts an outside change while focused, keeping the caret's text offset", () => {
    const onChange = vi.fn();
    const view = render(<ScratchpadEditor value="<div>hello</div>" onChange={onChange} />);
    sheet().focus();
    caretIn(sheet().querySelector("div")!.firstChild!, 3);
    view.rerender(<ScratchpadEditor value="<div>hello</div><div>Buy milk</div>" onChange={onChange} />);
    expect(sheet().textContent).toBe("helloBuy milk");
    const sel = window.getSelection()!;
    expect(sel.anchorNode?.textContent).toBe("hello");
    expect(sel.anchorOffset).toBe(3);
    expect(onChange).not.toHaveBeenCalled();
  });

  it("takes a render that still carries one of its own earlier edits as no change, and a change from outside after it", () => {
    // Typing goes on while the store's readers render: a render may come with an edit two keys old.
    const c = controlled("<div>P</div>");
    typeInto("<div>Pl</div>");
    const older = c.value;
    typeInto("<div>Pla</div>");
    sheet().focus();
    caretIn(sheet().querySelector("div")!.firstChild!, 3);
    c.view.rerender(<ScratchpadEditor value={older} onChange={c.onChange} />);
    expect(sheet().innerHTML).toBe("<div>Pla</div>");
    expect(window.getSelection()!.anchorOffset).toBe(3);
    c.sync();
    expect(sheet().innerHTML).toBe("<div>Pla</div>");
    // Caught up: the same earlier text from elsewhere now is a change, and is shown.
    c.view.rerender(<ScratchpadEditor value={older} onChange={c.onChange} />);
    expect(sheet().innerHTML).toBe("<div>Pl</div>");
    expect(c.onChange).toHaveBeenCalledTimes(2);
  });

  it("refuses an empty pad from outside while it holds text, and on leaving reports what the sheet shows", () => {
    const onChange = vi.fn();
    const view = render(<ScratchpadEditor value="<div>keep me</div>" onChange={onChange} />);
    view.rerender(<ScratchpadEditor value="" onChange={onChange} />);
    expect(onChange).toHaveBeenLastCalledWith("<div>keep me</div>", "");
    expect(sheet().textContent).toBe("keep me");
    // Text on screen that no input event has reported yet is not lost when the editor goes away.
    sheet().innerHTML = "<div>keep me</div><div>and this</div>";
    view.unmount();
    expect(onChange.mock.lastCall![0]).toBe("<div>keep me</div><div>and this</div>");
  });

  it("zoom keys: steps of 0.1, Ctrl+0 back to 100%, stops at 0.3", () => {
    const pad = controlled(JSON.stringify({ v: 1, i: 0, pages: [{ id: "p_a", html: "<div>a</div>", zoom: 0.5 }] }));
    for (let k = 0; k < 5; k++) {
      fireEvent.keyDown(window, { key: "-", ctrlKey: true });
      pad.sync();
    }
    expect(zoomOf(pad.value)).toBe(0.3);
    expect(screen.getByRole("button", { name: "Zoom out (Ctrl+-)" })).toBeDisabled();
    fireEvent.keyDown(window, { key: "=", ctrlKey: true });
    expect(zoomOf(pad.value)).toBe(0.4);
    fireEvent.keyDown(window, { key: "0", ctrlKey: true });
    expect(pad.value).toBe("<div>a</div>");
    expect(screen.getByLabelText("Zoom").textContent).toBe("100%");
    // Keys typed in another field are that field's.
    const other = document.createElement("input");
    document.body.appendChild(other);
    fireEvent.keyDown(other, { key: "=", ctrlKey: true });
    expect(pad.value).toBe("<div>a</div>");
    other.remove();
  });

  it("a burst of typing is one undo step; a pause of 420 ms makes a new one; redo comes back", () => {
    vi.useFakeTimers();
    const pad = controlled("<div>a</div>");
    typeInto("<div>ab</div>");
    vi.advanceTimersByTime(100);
    typeInto("<div>abc</div>");
    vi.advanceTimersByTime(historyLimits.snapshotAfterMs + 10);
    typeInto("<div>abcd</div>");
    fireEvent.keyDown(sheet(), { key: "z", ctrlKey: true });
    expect(pad.value).toBe("<div>abc</div>");
    fireEvent.keyDown(sheet(), { key: "z", ctrlKey: true });
    expect(pad.value).toBe("<div>a</div>");
    expect(sheet().innerHTML).toBe("<div>a</div>");
    fireEvent.keyDown(sheet(), { key: "y", ctrlKey: true });
    expect(pad.value).toBe("<div>abc</div>");
    fireEvent.keyDown(window, { key: "Z", ctrlKey: true, shiftKey: true });
    expect(pad.value).toBe("<div>abcd</div>");
  });

  it("pages: add, go back, and an empty page left is removed", () => {
    const pad = controlled("<div>one</div>");
    act(() => screen.getByRole("button", { name: "Add page" }).click());
    expect(screen.getByLabelText("Page").textContent).toBe("2/2");
    pad.sync();
    expect(screen.getByRole("button", { name: "Add page" })).toBeDisabled();
    act(() => screen.getByRole("button", { name: "Previous page" }).click());
    expect(pad.value).toBe("<div>one</div>");
    expect(screen.getByLabelText("Page").textContent).toBe("1/1");
  });

  it("Clear page fades for 380 ms, then empties the page; undo brings it back", () => {
    vi.useFakeTimers();
    const pad = controlled("<div>gone soon</div>");
    act(() => screen.getByRole("button", { name: "Clear page" }).click());
    expect(sheet().className).toContain("is-clearing");
    act(() => void vi.advanceTimersByTime(editorTimings.clearFadeMs - 20));
    expect(pad.value).toBe("<div>gone soon</div>");
    act(() => void vi.advanceTimersByTime(40));
    expect(pad.value).toBe("");
    pad.sync();
    expect(screen.getByRole("button", { name: "Page is already empty" })).toBeDisabled();
    act(() => void fireEvent.keyDown(window, { key: "z", ctrlKey: true }));
    expect(pad.value).toBe("<div>gone soon</div>");
  });

  it("pasting the text '<b>bold</b>' inserts bold text; markup typed as text stays text", () => {
    const pad = controlled("<div>x</div>");
    sheet().focus();
    caretIn(sheet().querySelector("div")!.firstChild!, 1);
    fireEvent.paste(sheet(), { clipboardData: { getData: (t: string) => (t === "text/plain" ? "<b>bold</b>" : "") } });
    expect(sheet().querySelector("b")?.textContent).toBe("bold");
    expect(sheet().textContent).not.toContain("<b>");
    expect(pad.value).toContain("<b>bold</b>");
    fireEvent.paste(sheet(), { clipboardData: { getData: (t: string) => (t === "text/plain" ? "plain & simple" : "") } });
    expect(sheet().textContent).toContain("plain & simple");
    // Markup the user typed is text (entities in the sheet), and stays so through a paste.
    typeInto("<div>&lt;div&gt;&lt;i&gt;tilted&lt;/i&gt;&lt;/div&gt;</div>");
    fireEvent.paste(sheet(), { clipboardData: { getData: () => "" } });
    expect(sheet().querySelector("i")).toBeNull();
    expect(sheet().textContent).toBe("<div><i>tilted</i></div>");
    expect(pad.value).toBe("<div>&lt;div&gt;&lt;i&gt;tilted&lt;/i&gt;&lt;/div&gt;</div>");
  });

  it("typed angle brackets, ampersands and quotes come back the same through undo and a new start", () => {
    vi.useFakeTimers();
    const line = "Einkauf: <b>Brot</b> & Äpfel, 3 < 5";
    const markup = (text: string) => Object.assign(document.createElement("div"), { textContent: text }).innerHTML;
    // The first line of a page is bare text in the sheet; the next ones are blocks.
    const pad = controlled("");
    typeInto(markup(line));
    vi.advanceTimersByTime(historyLimits.snapshotAfterMs + 10);
    typeInto(`${markup(line)}<div>${markup(`< "so" 'oder' &lt;`)}</div>`);
    vi.advanceTimersByTime(historyLimits.snapshotAfterMs + 10);
    const stored = pad.value;
    fireEvent.keyDown(sheet(), { key: "z", ctrlKey: true });
    expect(sheet().textContent).toBe(line);
    expect(sheet().querySelector("b")).toBeNull();
    fireEvent.keyDown(sheet(), { key: "y", ctrlKey: true });
    expect(pad.value).toBe(stored);
    cleanup();
    render(<ScratchpadEditor value={stored} onChange={vi.fn()} />);
    expect(Array.from(sheet().childNodes, (n) => n.textContent)).toEqual([line, `< "so" 'oder' &lt;`]);
  });

  it("dropped files are refused", () => {
    const pad = controlled("<div>x</div>");
    const file = new File(["<b>no</b>"], "a.html", { type: "text/html" });
    fireEvent.drop(sheet(), { dataTransfer: { files: [file], getData: () => "<b>no</b>" } });
    expect(pad.value).toBe("<div>x</div>");
    expect(pad.onChange).not.toHaveBeenCalled();
  });

  it("lists: Enter on an empty item leaves the list, Backspace at an item's start joins it", () => {
    const pad = controlled("<ul><li>one</li><li><br></li></ul>");
    const items = () => sheet().querySelectorAll("li");
    caretIn(items()[1], 0);
    fireEvent.keyDown(sheet(), { key: "Enter" });
    expect(sheet().innerHTML).toBe("<ul><li>one</li></ul><div><br></div>");
    expect(pad.value).toBe("<ul><li>one</li></ul><div><br></div>");

    typeInto("<ul><li>one</li><li>two</li></ul>");
    caretIn(items()[1].firstChild!, 0);
    fireEvent.keyDown(sheet(), { key: "Backspace" });
    expect(sheet().innerHTML).toBe("<ul><li>onetwo</li></ul>");
    expect(window.getSelection()!.anchorNode).toBe(items()[0]);
    expect(window.getSelection()!.anchorOffset).toBe(1);

    // An empty only item: the list goes and an empty line takes its place.
    typeInto("<ul><li><br></li></ul>");
    caretIn(items()[0], 0);
    fireEvent.keyDown(sheet(), { key: "Backspace" });
    expect(sheet().innerHTML).toBe("<div><br></div>");
  });

  it("choosing a colour while the pen is equipped changes only the pen colour; no context menu then", async () => {
    const pad = controlled("<div>text</div>");
    const menuAt = () => {
      const e = new MouseEvent("contextmenu", { bubbles: true });
      Object.defineProperty(e, "target", { value: sheet() });
      return menuItemsFor(e, sheet());
    };
    expect(menuAt()).not.toBeNull();
    act(() => screen.getByRole("button", { name: "Pen" }).click());
    expect(screen.getByRole("button", { name: "Unequip pen" })).toBeInTheDocument();
    expect(screen.getByLabelText("Pen thickness")).toHaveValue("3");
    expect(menuAt()).toBeNull();
    const trigger = screen.getByRole("button", { name: "Pen color" });
    fireEvent.keyDown(trigger, { key: "Enter" });
    const forest = await screen.findByRole("menuitemcheckbox", { name: /Forest/ });
    act(() => forest.click());
    expect(pad.onChange).not.toHaveBeenCalled();
    expect(sheet().innerHTML).toBe("<div>text</div>");
    expect(screen.getByRole("button", { name: "Pen color" }).querySelector(".scratchpad-colour-a")).toHaveStyle({ borderColor: "#2c5f4a" });
    act(() => screen.getByRole("button", { name: "Unequip pen" }).click());
    expect(screen.getByRole("button", { name: "Text color" })).toBeInTheDocument();
  });

  it("the context menu over the sheet: Paste and Select all without a selection, Undo once there is a step", () => {
    const onChange = vi.fn();
    render(<ScratchpadEditor value="<div>a</div>" onChange={onChange} />);
    const at = (target: Element) => {
      const e = new MouseEvent("contextmenu", { bubbles: true });
      Object.defineProperty(e, "target", { value: target });
      return menuItemsFor(e, sheet())?.map((i) => i.label);
    };
    window.getSelection()!.removeAllRanges();
    expect(at(sheet())).toEqual(["Paste", "Select all"]);
    typeInto("<div>ab</div>");
    expect(at(sheet())).toEqual(["Undo", "Paste", "Select all"]);
    const r = document.createRange();
    r.selectNodeContents(sheet());
    window.getSelection()!.addRange(r);
    expect(at(sheet())).toEqual(["Undo", "Cut", "Copy", "Select all"]);
  });

  it("the dot grid slider is kept per user under its own key", () => {
    window.localStorage.setItem(`${DOT_SLIDER_KEY}signed-out`, "50");
    render(<ScratchpadEditor value="" onChange={vi.fn()} />);
    const slider = screen.getByLabelText("Dot grid visibility");
    expect(slider).toHaveValue("50");
    expect(sheet().style.getPropertyValue("--sp-dot-alpha")).toBe("0.320");
    fireEvent.change(slider, { target: { value: "100" } });
    expect(window.localStorage.getItem(`${DOT_SLIDER_KEY}signed-out`)).toBe("100");
    expect(sheet().style.getPropertyValue("--sp-dot-alpha")).toBe("0.460");
    cleanup();
    window.localStorage.setItem(`${DOT_SLIDER_KEY}signed-out`, "junk");
    render(<ScratchpadEditor value="" onChange={vi.fn()} />);
    expect(screen.getByLabelText("Dot grid visibility")).toHaveValue("0");
  });

  it("the empty page types, holds and deletes its hint phrases in turn", () => {
    vi.useFakeTimers();
    vi.spyOn(Math, "random").mockReturnValue(0);
    render(<ScratchpadEditor value="" onChange={vi.fn()} />);
    const hint = () => document.querySelector(".scratchpad-placeholder")?.textContent ?? "";
    const first = PLACEHOLDER_PHRASES[0];
    const t = placeholderTimings;
    act(() => void vi.advanceTimersByTime(t.typeMs * 3));
    expect(hint()).toBe(first.slice(0, 3));
    act(() => void vi.advanceTimersByTime(t.typeMs * (first.length - 3) + t.holdMs - 10));
    expect(hint()).toBe(first);
    act(() => void vi.advanceTimersByTime(10 + t.deleteMs * (first.length - 1) + t.pauseMs + 5));
    expect(hint()).toBe(PLACEHOLDER_PHRASES[1].slice(0, 1));
    vi.restoreAllMocks();
  });

  it("compact: text tools only, on its own text", () => {
    render(<ScratchpadEditor value="<div>try</div>" onChange={vi.fn()} compact />);
    expect(screen.getByRole("button", { name: "Bold (Ctrl+B)" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Add page" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Pen" })).toBeNull();
    expect(sheet().textContent).toBe("try");
  });
});

describe("page history", () => {
  it("keeps 80 snapshots per page, skips repeats, and a new one drops the redo part", () => {
    let h = emptyHistory();
    for (let k = 0; k < 81; k++) h = pushSnapshot(h, { html: `s${k}`, zoom: 1 });
    expect(h.entries).toHaveLength(historyLimits.perPage);
    expect(h.entries[0].html).toBe("s1");
    expect(pushSnapshot(h, { html: "s80", zoom: 1 })).toBe(h);
    const back = undoStep(undoStep(h)!.history)!;
    expect(back.snapshot.html).toBe("s78");
    expect(redoStep(back.history)!.snapshot.html).toBe("s79");
    const branched = pushSnapshot(back.history, { html: "new", zoom: 1.5 });
    expect(redoStep(branched)).toBeNull();
    expect(branched.entries.at(-1)).toEqual({ html: "new", zoom: 1.5 });
  });
});

describe("formatting read-back and sheet motion", () => {
  it.each([
    ['"Lora", serif', "Lora"],
    ["'source serif 4', serif", "Source Serif 4"],
    ["Times New Roman", "Preahvihear"],
    ["", "Preahvihear"],
    ["sans-serif", "Preahvihear"],
    ["Comic Sans MS, cursive", "Preahvihear"],
  ])("font %s → %s", (family, font) => expect(fontFromFamily(family)).toBe(font));

  it("sizes, colours and highlights match the nearest entry", () => {
    expect([11, 13.9, 15, 21, 30, 100].map(nearestSize)).toEqual([12, 14, 14, 20, 28, 40]);
    expect(matchSwatch("rgb(44, 95, 74)", TEXT_COLOURS)?.name).toBe("Forest");
    expect(matchSwatch("rgb(48, 99, 78)", TEXT_COLOURS)?.name).toBe("Forest"); // off by 12 in sum
    expect(matchSwatch("rgb(49, 100, 79)", TEXT_COLOURS)).toBeNull(); // off by 15
    expect(matchSwatch("rgba(0, 0, 0, 0)", HIGHLIGHTS)).toBeNull();
    expect(matchSwatch("rgb(255, 233, 168)", HIGHLIGHTS)?.name).toBe("Lemon");
  });

  it("Home's easing, duration and the origin arrow", () => {
    expect(homeEasing(0)).toBe(0);
    expect(homeEasing(0.78)).toBeCloseTo(0.86, 6);
    expect(homeEasing(0.779999)).toBeCloseTo(0.86, 4);
    expect(homeEasing(1)).toBe(1);
    expect(homeEasing(0.39)).toBeCloseTo(0.86 / 8, 6);
    expect([100, 3000, 10_000].map(homeDurationMs)).toEqual([520, 960, 1700]);
    expect(originArrowDegrees(1, 1)).toBe(-135);
    expect(Math.abs(originArrowDegrees(500, 0))).toBe(180);
    expect(originArrowDegrees(0, 500)).toBe(-90);
    expect(originArrowDegrees(500, 500)).toBe(-135);
    expect(wheelScroll({ deltaX: 0, deltaY: 3, deltaMode: 1, shiftKey: false }, { width: 800, height: 600 })).toEqual({ left: 0, top: 48 });
    expect(wheelScroll({ deltaX: 0, deltaY: 3, deltaMode: 1, shiftKey: true }, { width: 800, height: 600 })).toEqual({ left: 48, top: 0 });
    expect(wheelScroll({ deltaX: 0, deltaY: 1, deltaMode: 2, shiftKey: false }, { width: 800, height: 600 })).toEqual({ left: 0, top: 600 });
  });

  // A 1200 × 600 view: the margin is 48 px; a move leaves the caret a third of the view from the edge it
  // went towards. A small view (120 px high) has a margin of a sixth of it (20 px).
  it.each([
    { what: "clear of the edges", caret: [500, 501, 300, 331], view: [1200, 600], move: [0, 0] },
    { what: "just clear of the right edge", caret: [1150, 1151, 300, 331], view: [1200, 600], move: [0, 0] },
    { what: "within the margin of the right edge", caret: [1160, 1161, 300, 331], view: [1200, 600], move: [361, 0] },
    { what: "past the right edge", caret: [1300, 1301, 300, 331], view: [1200, 600], move: [501, 0] },
    { what: "within the margin of the left edge", caret: [40, 41, 300, 331], view: [1200, 600], move: [-360, 0] },
    { what: "past the left edge", caret: [-200, -199, 300, 331], view: [1200, 600], move: [-600, 0] },
    { what: "a new line at the bottom", caret: [16, 17, 560, 591], view: [1200, 600], move: [-384, 191] },
    { what: "a line joined at the top", caret: [600, 601, 10, 41], view: [1200, 600], move: [0, -190] },
    { what: "the bottom right corner", caret: [1190, 1191, 580, 611], view: [1200, 600], move: [391, 211] },
    { what: "a small view, clear", caret: [300, 301, 50, 70], view: [1200, 120], move: [0, 0] },
    { what: "a small view, at the bottom", caret: [300, 301, 80, 101], view: [1200, 120], move: [0, 21] },
  ])("typing's scroll: caret $what", ({ caret: [left, right, top, bottom], view: [width, height], move }) => {
    const d = typingScroll({ left, right, top, bottom }, { width, height });
    expect([d.left, d.top]).toEqual(move);
    // Once moved, the caret is clear of the margin on that axis.
    if (d.left !== 0) expect(typingScroll({ left: left - d.left, right: right - d.left, top: 300, bottom: 301 }, { width, height: 600 }).left).toBe(0);
    if (d.top !== 0) expect(typingScroll({ left: 500, right: 501, top: top - d.top, bottom: bottom - d.top }, { width: 1200, height }).top).toBe(0);
  });
});
