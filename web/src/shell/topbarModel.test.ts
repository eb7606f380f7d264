import { describe, expect, it } from "vitest";
import { dateChips, nextReminderChange, nextReminderText, timeUntil } from "./topbarModel";

describe("top bar texts", () => {
  it.each([
    [0, "1m"],
    [59_999, "1m"],
    [60_000, "1m"],
    [45 * 60_000 + 30_000, "45m"],
    [2 * 3600_000, "2h"],
    [2 * 3600_000 + 5 * 60_000 + 59_000, "2h 5m"],
  ])("%i ms until → %s", (ms, text) => expect(timeUntil(ms)).toBe(text));

  it("the next reminder is the first one after now", () => {
    const now = 1_000_000;
    const list = [
      { label: "Past", at: now - 1 },
      { label: "Later", at: now + 3 * 3600_000 },
      { label: "Call mum", at: now + 90 * 60_000 },
    ];
    expect(nextReminderText(list, now)).toBe("Call mum in 1h 30m");
    expect(nextReminderText([{ label: "Past", at: now }], now)).toBe("Nothing up next");
    expect(nextReminderText([], now)).toBe("Nothing up next");
  });

  it("date chips: short month, day, 12-hour clock, weekday", () => {
    expect(dateChips(new Date(2026, 0, 5, 0, 7))).toEqual({ month: "Jan", day: "5", hour: "12", minute: "07", weekday: "Monday" });
    expect(dateChips(new Date(2026, 11, 17, 15, 30))).toEqual({ month: "Dec", day: "17", hour: "03", minute: "30", weekday: "Thursday" });
  });

  // The pill is re-read only when its text changes: the same text until just before that time, another at it.
  it.each([
    ["a reminder hours away", [{ label: "A", at: 1_000_000 + 2 * 3600_000 + 5 * 60_000 + 30_500 }], 1_000_000],
    ["exactly whole minutes away", [{ label: "A", at: 1_000_000 + 10 * 60_000 }], 1_000_000],
    ["under a minute away, then the next one", [{ label: "A", at: 1_000_000 + 20_000 }, { label: "B", at: 1_000_000 + 3600_000 }], 1_000_000],
    ["under a minute away, then none", [{ label: "A", at: 1_000_000 + 59_999 }], 1_000_000],
  ])("%s: the text changes exactly at the next change", (_name, list, now) => {
    let t = now;
    for (let step = 0; step < 4; step++) {
      const next = nextReminderChange(list, t);
      if (!Number.isFinite(next)) {
        expect(nextReminderText(list, t)).toBe("Nothing up next");
        return;
      }
      expect(next).toBeGreaterThan(t);
      expect(nextReminderText(list, next - 1)).toBe(nextReminderText(list, t));
      t = next;
    }
  });

  it("no reminder ahead: nothing to wait for", () => {
    expect(nextReminderChange([{ label: "Past", at: 5 }], 10)).toBe(Infinity);
  });
});
