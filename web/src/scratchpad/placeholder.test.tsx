// The typing hint's phrases while the window is hidden: it stands still and goes on from where it was.
import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PLACEHOLDER_PHRASES, placeholderTimings as t, useTypingPlaceholder } from "./placeholder";

let hidden = false;
const setHidden = (value: boolean) => {
  hidden = value;
  act(() => void document.dispatchEvent(new Event("visibilitychange")));
};

afterEach(() => {
  vi.useRealTimers();
  hidden = false;
});

describe("typing hint", () => {
  it("stands still while the window is hidden and goes on from where it was, with its own timings", () => {
    vi.useFakeTimers();
    Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
    const first = PLACEHOLDER_PHRASES[0];
    const { result, unmount } = renderHook(() => useTypingPlaceholder(true, () => 0));
    act(() => void vi.advanceTimersByTime(t.typeMs * 4));
    expect(result.current).toBe(first.slice(0, 4));
    setHidden(true);
    expect(vi.getTimerCount()).toBe(0);
    act(() => void vi.advanceTimersByTime(60_000));
    expect(result.current).toBe(first.slice(0, 4));
    setHidden(false);
    act(() => void vi.advanceTimersByTime(t.typeMs - 1));
    expect(result.current).toBe(first.slice(0, 4));
    act(() => void vi.advanceTimersByTime(1));
    expect(result.current).toBe(first.slice(0, 5));
    act(() => void vi.advanceTimersByTime(t.typeMs * (first.length - 5) + t.holdMs));
    expect(result.current).toBe(first.slice(0, -1));
    // Hidden while deleting: it goes on deleting, then the next phrase.
    setHidden(true);
    act(() => void vi.advanceTimersByTime(60_000));
    setHidden(false);
    act(() => void vi.advanceTimersByTime(t.deleteMs * (first.length - 1) + t.pauseMs + 10));
    expect(result.current).toBe(PLACEHOLDER_PHRASES[1].slice(0, 1));
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
