import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ScratchpadEditor } from "./ScratchpadEditor";
import { emptyHistory, historyLimits, recordSnapshot, redo, undo } from "./history";

afterEach(cleanup);

const sheet = () => screen.getByRole("textbox", { name: "Scratchpad page" });

function typeInto(html: string) {
  sheet().innerHTML = html;
  fireEvent.input(sheet());
}

describe("the editor", () => {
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
    const text = sheet().querySelector("div")!.firstChild!;
    const r = document.createRange();
    r.setStart(text, 3);
    r.collapse(true);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(r);
    view.rerender(<ScratchpadEditor value="<div>hello</div><div>Buy milk</div>" onChange={onChange} />);
    expect(sheet().textContent).toBe("helloBuy milk");
    const sel = window.getSelection()!;
    expect(sel.anchorNode?.textContent).toBe("hello");
    expect(sel.anchorOffset).toBe(3);
    expect(onChange).not.toHaveBeenCalled();
  });

  it("zoom keys, undo and redo through the keyboard", () => {
    const onChange = vi.fn();
    render(<ScratchpadEditor value="<div>a</div>" onChange={onChange} />);
    fireEvent.keyDown(window, { key: "=", ctrlKey: true });
    expect(JSON.parse(onChange.mock.lastCall![0]).pages[0].zoom).toBe(1.1);
    fireEvent.keyDown(window, { key: "0", ctrlKey: true });
    expect(onChange.mock.lastCall![0]).toBe("<div>a</div>");
    typeInto("<div>ab</div>");
    fireEvent.keyDown(sheet(), { key: "z", ctrlKey: true });
    expect(onChange.mock.lastCall![0]).toBe("<div>a</div>");
    expect(sheet().innerHTML).toBe("<div>a</div>");
    fireEvent.keyDown(sheet(), { key: "y", ctrlKey: true });
    expect(onChange.mock.lastCall![0]).toBe("<div>ab</div>");
  });

  it("pages: add, go back, and an empty page left is removed", () => {
    let value = "<div>one</div>";
    const onChange = vi.fn((v: string) => (value = v));
    const view = render(<ScratchpadEditor value={value} onChange={onChange} />);
    act(() => screen.getByRole("button", { name: "Add page" }).click());
    expect(screen.getByLabelText("Page").textContent).toBe("2/2");
    view.rerender(<ScratchpadEditor value={value} onChange={onChange} />);
    act(() => screen.getByRole("button", { name: "Previous page" }).click());
    expect(value).toBe("<div>one</div>");
    expect(screen.getByLabelText("Page").textContent).toBe("1/1");
  });
});

describe("page history", () => {
  it("coalesces within 420 ms and keeps at most 80 steps", () => {
    let h = recordSnapshot(emptyHistory(), "a", 0);
    h = recordSnapshot(h, "ab", 100);
    expect(h.past).toEqual(["a"]);
    h = recordSnapshot(h, "abc", 100 + historyLimits.coalesceMs + 1);
    expect(h.past).toEqual(["a", "abc"]);
    let many = emptyHistory();
    for (let k = 0; k < 81; k++) many = recordSnapshot(many, `s${k}`, k * 1000);
    expect(many.past).toHaveLength(80);
    expect(many.past[0]).toBe("s1");
    const u = undo(many, "now")!;
    expect(u.html).toBe("s80");
    expect(redo(u.history, u.html)!.html).toBe("now");
  });
});
