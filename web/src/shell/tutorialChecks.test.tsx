import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { act, cleanup, render } from "@testing-library/react";

let deciding = false;
vi.mock("../tutorial/Tutorial", () => ({ tutorialDeciding: () => deciding }));

import { shellTutorialTimings, TutorialChecks } from "./tutorialChecks";

const root = document.documentElement;
const pending = () => root.classList.contains("tutorial-pending");
// A change of the root's classes reaches the checks through a mutation observer, a microtask later.
const classChange = async (fn: () => void) => {
  fn();
  await act(async () => {});
};

beforeEach(() => {
  vi.useFakeTimers();
  deciding = false;
  document.body.innerHTML = '<div id="boot-splash"></div><div class="tutorial-overlay"></div>';
  root.className = "main-window tutorial-pending";
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

it("checks every 2 s while a walkthrough is waited for or the splash shows, then rests until the root's classes change", async () => {
  const every = shellTutorialTimings.everyMs;
  deciding = true;
  render(<TutorialChecks />);
  // A walkthrough still deciding whether to show: the first check and the 2 s checks leave the window hidden.
  vi.advanceTimersByTime(3 * every);
  expect(pending()).toBe(true);
  expect(vi.getTimerCount()).toBe(1);

  // It decides at 7 s, against showing: the next check, at 8 s, reveals the shell.
  vi.advanceTimersByTime(1000);
  deciding = false;
  document.querySelector(".tutorial-overlay")!.remove();
  vi.advanceTimersByTime(999);
  expect(pending()).toBe(true);
  vi.advanceTimersByTime(1);
  expect(pending()).toBe(false);
  expect(document.getElementById("boot-splash")!.dataset.leaving).toBe("1");
  // Nothing left that a check could change: no timer runs (the splash's own removal aside).
  vi.advanceTimersByTime(1000);
  expect(document.getElementById("boot-splash")).toBeNull();
  expect(vi.getTimerCount()).toBe(0);

  // A walkthrough waited for again (at 11.5 s) is checked on the same 2 s beat: at 12 s.
  vi.advanceTimersByTime(2500);
  await classChange(() => root.classList.add("tutorial-pending"));
  expect(vi.getTimerCount()).toBe(1);
  vi.advanceTimersByTime(499);
  expect(pending()).toBe(true);
  vi.advanceTimersByTime(1);
  expect(pending()).toBe(false);
  expect(vi.getTimerCount()).toBe(0);
});

it("a walkthrough's own class holds the checks back; without it a left-over wait is cleared on the beat", async () => {
  root.className = "main-window tutorial-active";
  render(<TutorialChecks />);
  vi.advanceTimersByTime(500);
  expect(vi.getTimerCount()).toBe(1); // the first check alone
  vi.advanceTimersByTime(300);
  expect(root.classList.contains("tutorial-active")).toBe(true); // its overlay is on screen
  expect(vi.getTimerCount()).toBe(0);
  // At 5.2 s the walkthrough ends and leaves a wait behind: cleared at 6 s.
  vi.advanceTimersByTime(4400);
  document.querySelector(".tutorial-overlay")!.remove();
  await classChange(() => root.classList.replace("tutorial-active", "tutorial-pending"));
  vi.advanceTimersByTime(799);
  expect(pending()).toBe(true);
  vi.advanceTimersByTime(1);
  expect(pending()).toBe(false);
});
