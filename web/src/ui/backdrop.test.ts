// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { markBackdropFilterSupport, NO_BACKDROP_FILTER_CLASS, useBackdropBlur } from "./backdrop";

describe("markBackdropFilterSupport", () => {
  afterEach(() => {
    delete window.__TALVENOR_PAINTING__;
    document.documentElement.classList.remove(NO_BACKDROP_FILTER_CLASS);
  });

  it.each([
    ["nothing said (a browser, a window with compositing)", undefined, true],
    ["the shell paints without compositing", { backdropFilter: false }, false],
    ["the shell says it is drawn", { backdropFilter: true }, true],
  ])("%s", (_what, painting, drawn) => {
    window.__TALVENOR_PAINTING__ = painting;
    expect(markBackdropFilterSupport()).toBe(drawn);
    expect(document.documentElement.classList.contains(NO_BACKDROP_FILTER_CLASS)).toBe(!drawn);
  });
});

describe("useBackdropBlur", () => {
  it("marks the root while a modal asks for a blur, and until the last of two closes", async () => {
    const { renderHook } = await import("@testing-library/react");
    const has = () => document.documentElement.classList.contains("backdrop-blur-6");
    const a = renderHook(({ r }) => useBackdropBlur(r), { initialProps: { r: 6 as number | null } });
    const b = renderHook(() => useBackdropBlur(6));
    expect(has()).toBe(true);
    a.rerender({ r: null }); // the first one starts closing
    expect(has()).toBe(true);
    b.unmount();
    expect(has()).toBe(false);
    a.unmount();
  });
});
