import { describe, expect, it } from "vitest";
import { answerDurationMs, deltaApplies, DuplicateGuard, finalAnswerText, formatClock as clockText, formatLength as durationText, formatTimeAgo as relativeTime } from "./format";

const words = (n: number) => Array.from({ length: n }, (_, i) => `w${i}`).join(" ");

describe("overlay texts and durations", () => {
  it("gives answers 200 ms per word, at least 10 s", () => {
    expect(answerDurationMs(words(80))).toBe(16000);
    expect(answerDurationMs(words(20))).toBe(10000);
    expect(answerDurationMs("   ")).toBe(10000);
    expect(answerDurationMs(` ${words(100)}\n`)).toBe(20000);
  });

  it.each([
    [5400, "1 hr 30 min"],
    [3600.9, "1 hr"],
    [125, "2 min 5 sec"],
    [120, "2 min"],
    [45, "45 sec"],
    [0, "0 sec"],
  ])("timer duration of %s s reads %s", (s, text) => {
    expect(durationText(s)).toBe(text);
  });

  it.each([
    [65420, true, "1:05.42"],
    [65420, false, "1:05"],
    [3723000, false, "1:02:03"],
    [999, false, "0:00"],
    [600000, false, "10:00"],
  ])("clock of %s ms (hundredths %s) reads %s", (ms, h, text) => {
    expect(clockText(ms, h)).toBe(text);
  });

  it("writes reminder times relative to now", () => {
    const now = 10 * 86_400_000;
    expect(relativeTime(now - 59_000, now)).toBe("just now");
    expect(relativeTime(now - 5 * 60_000, now)).toBe("5 min ago");
    expect(relativeTime(now - 3 * 3_600_000, now)).toBe("3 hr ago");
    expect(relativeTime(now - 86_400_000, now)).toBe("1 day ago");
    expect(relativeTime(now - 3 * 86_400_000, now)).toBe("3 days ago");
  });

  it("drops a repeated text within 800 ms only", () => {
    const g = new DuplicateGuard();
    expect(g.admit("x", 1000)).toBe(true);
    expect(g.admit("x", 1500)).toBe(false);
    expect(g.admit("x", 2400)).toBe(true);
    expect(g.admit("y", 2500)).toBe(true);
    expect(g.admit("x", 2600)).toBe(true);
  });

  it("keeps streamed text only when it grows, and picks the final text", () => {
    expect(deltaApplies("Hello there", "Help")).toBe(false);
    expect(deltaApplies("Hello", "Hello there")).toBe(true);
    expect(deltaApplies("", "Hi")).toBe(true);
    expect(finalAnswerText("Hello there", "")).toBe("Hello there");
    expect(finalAnswerText("Hello", "Hello there, friend")).toBe("Hello there, friend");
    expect(finalAnswerText("Hello there", "Something else")).toBe("Hello there");
    expect(finalAnswerText("", "Final")).toBe("Final");
    expect(finalAnswerText(" ", " ")).toBe("");
  });
});
