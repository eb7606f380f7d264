import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, cleanup } from "@testing-library/react";
import { EditContextMenu, defaultEditItems, editMenuTimings, menuItemsFor, placeMenu, registerEditMenuProvider, setDrawingPenActive } from "./editMenu";

// Rendering is slow on a loaded machine; the default 5 s is not about behaviour here.
vi.setConfig({ testTimeout: 20_000 });

const ids = (items: { id: string }[] | null) => (items ?? []).map((i) => i.id);
const none = () => false;

function mount(html: string): HTMLElement {
  document.body.innerHTML = html;
  return document.body.firstElementChild as HTMLElement;
}

afterEach(() => {
  document.body.innerHTML = "";
  setDrawingPenActive(false);
});

afterEach(cleanup);

describe("default edit items", () => {
  it.each([
    ["an empty text field", '<input type="text">', none, ["paste", "select-all"]],
    ["a textarea with undo and redo", "<textarea>abc</textarea>", () => true, ["undo", "redo", "paste", "select-all"]],
    ["editable content", '<div contenteditable="true">x</div>', none, ["paste", "select-all"]],
    ["a disabled field", '<input type="text" disabled>', () => true, []],
    ["a read-only textarea", "<textarea readonly>abc</textarea>", () => true, []],
    ["a check box", '<input type="checkbox">', () => true, []],
    ["a button", "<button>x</button>", () => true, []],
  ])("%s", (_name, html, enabled, expected) => {
    expect(ids(defaultEditItems(mount(html), enabled))).toEqual(expected);
  });

  it("a selection gives cut, copy and select all", () => {
    const input = mount('<input type="text" value="hello">') as HTMLInputElement;
    input.setSelectionRange(1, 3);
    expect(defaultEditItems(input, none).map((i) => i.label)).toEqual(["Cut", "Copy", "Select all"]);
  });

  it("no focused element means no menu", () => {
    expect(menuItemsFor(new MouseEvent("contextmenu"), null)).toBeNull();
  });
});

describe("providers and the pen", () => {
  it("the first non-empty answer wins, suppress closes, the pen closes", () => {
    const input = mount('<input type="text">');
    const ev = new MouseEvent("contextmenu");
    const empty = registerEditMenuProvider(() => []);
    const mine = registerEditMenuProvider(() => [
      { id: "a", label: "A", onSelect: () => {} },
      { id: "hidden", label: "H", onSelect: () => {}, enabled: false },
    ]);
    const later = registerEditMenuProvider(() => "suppress");
    expect(ids(menuItemsFor(ev, input))).toEqual(["a"]);
    mine();
    expect(menuItemsFor(ev, input)).toBeNull();
    later();
    empty();
    expect(ids(menuItemsFor(ev, input))).toEqual(["paste", "select-all"]);
    setDrawingPenActive(true);
    expect(menuItemsFor(ev, input)).toBeNull();
    setDrawingPenActive(false);
    document.body.insertAdjacentHTML("beforeend", '<div data-scratchpad-pen="on"></div>');
    expect(menuItemsFor(ev, input)).toBeNull();
  });
});

describe("placement", () => {
  it("keeps 8 px from the right and bottom edges", () => {
    expect(placeMenu(100, 100, 150, 120, 800, 600)).toEqual({ left: 100, top: 100 });
    expect(placeMenu(790, 590, 150, 120, 800, 600)).toEqual({ left: 642, top: 472 });
  });
});

describe("EditContextMenu", () => {
  it("opens on right-click in a field, ignores an immediate close, closes on Escape", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    render(
      <>
        <input aria-label="Note" type="text" />
        <EditContextMenu />
      </>,
    );
    const field = screen.getByLabelText("Note");
    field.focus();
    const ev = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 20, clientY: 30 });
    act(() => void field.dispatchEvent(ev));
    expect(ev.defaultPrevented).toBe(true);
    expect(screen.getAllByRole("menuitem").map((b) => b.textContent)).toEqual(["Paste", "Select all"]);
    fireEvent.keyDown(document, { key: "Escape" }); // within 40 ms of opening: ignored
    expect(screen.getByRole("menu")).not.toHaveClass("is-closing");
    act(() => void vi.advanceTimersByTime(editMenuTimings.ignoreCloseMs + 10));
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.getByRole("menu")).toHaveClass("is-closing");
    act(() => void vi.advanceTimersByTime(editMenuTimings.closeMs + 20));
    expect(screen.queryByRole("menu")).toBeNull();
    vi.useRealTimers();
  });

  it("right-click outside a field shows no menu", () => {
    render(
      <>
        <p>text</p>
        <EditContextMenu />
      </>,
    );
    act(() => void screen.getByText("text").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })));
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
