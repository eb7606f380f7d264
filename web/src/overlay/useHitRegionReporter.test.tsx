// The clickable rectangles the native side holds while the overlay page changes under a resting pointer.
import { act, cleanup, render } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "./testBridge";
import { useHitRegionReporter } from "./useHitRegionReporter";

function Page({ widths, signature, blocked = false }: { widths: number[]; signature: number; blocked?: boolean }) {
  const root = useRef<HTMLDivElement>(null);
  useHitRegionReporter(root, signature, blocked);
  return (
    <div ref={root}>
      {widths.map((w) => (
        <div key={w} className="overlay-hit-target" data-width={w} />
      ))}
    </div>
  );
}

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  // jsdom lays nothing out: a hit target is as wide as its data-width, 12 high, at the left edge.
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    const w = Number(this.getAttribute("data-width") ?? 0);
    return new DOMRect(0, 0, w, w ? 12 : 0);
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__TALVENOR__;
});

const lists = () =>
  bridge.calls.filter((c) => c[0] === "update_overlay_hit_regions").map((c) => (c[1]?.regions as { w: number }[]).map((r) => r.w));

it("keeps the list across restarts until the new one replaces it; an update or leaving the page empties it", async () => {
  const view = render(<Page widths={[44]} signature={1} />);
  await act(async () => {});
  expect(lists().at(-1)).toEqual([44]);

  // The dock's chrome changes (its open button shows): the reporter restarts. The new list is there
  // before any frame is drawn, and the native side never sees an empty one on the way.
  const before = lists().length;
  view.rerender(<Page widths={[44, 196]} signature={401} />);
  await act(async () => {});
  const during = lists().slice(before);
  expect(during.length).toBeGreaterThan(0);
  expect(during.filter((l) => l.length === 0)).toEqual([]);
  expect(during.at(-1)).toEqual([44, 196]);

  // An update takes the whole screen: nothing of the overlay is clickable, then the dock is again.
  view.rerender(<Page widths={[44]} signature={1} blocked />);
  await act(async () => {});
  expect(lists().at(-1)).toEqual([]);
  view.rerender(<Page widths={[44]} signature={1} />);
  await act(async () => {});
  expect(lists().at(-1)).toEqual([44]);

  view.unmount();
  expect(lists().at(-1)).toEqual([]);
});
