import { describe, expect, it } from "vitest";
import { formatClock, formatReminderTime, formatTimeAgo, formatTimeUntil, nextOccurrence, nextReminder, reminderDateParts } from "./time";

process.env.TZ = "Europe/Berlin";
const at = (h: number, m: number, s = 0) => new Date(2026, 11, 17, h, m, s).getTime();

describe("time texts", () => {
  it.each([
    [30_000, "1m"],
    [-5_000, "1m"],
    [59 * 60_000 + 59_000, "59m"],
    [60 * 60_000, "1h"],
    [61 * 60_000, "1h 1m"],
  ])("formatTimeUntil %i ms ahead → %s", (ms, text) => expect(formatTimeUntil(1_000_000 + ms, 1_000_000)).toBe(text));

  it.each([
    [59_000, "just now"],
    [60_000, "1 min ago"],
    [3_599_999, "59 min ago"],
    [3_600_000, "1 hr ago"],
    [86_400_000, "1 day ago"],
    [2 * 86_400_000, "2 days ago"],
  ])("formatTimeAgo %i ms back → %s", (ms, text) => expect(formatTimeAgo(10 ** 10 - ms, 10 ** 10)).toBe(text));

  it("reminder times, date parts and the next reminder", () => {
    expect(formatReminderTime(at(0, 5))).toBe("12.05 am");
    expect(formatReminderTime(at(12, 0))).toBe("12.00 pm");
    expect(formatReminderTime(at(21, 5))).toBe("9.05 pm");
    expect(reminderDateParts(new Date(at(15, 30)))).toEqual({ month: "Dec", day: "17", hour: "03", minute: "30", weekday: "Thursday" });
    const list = [{ at: at(9, 0) }, { at: at(18, 0) }, { at: at(11, 0) }];
    expect(nextReminder(list, at(10, 0))).toBe(list[2]);
    expect(nextReminder(list, at(18, 0))).toBeNull();
  });

  it("nextOccurrence: later today, else tomorrow; midnight and noon", () => {
    expect(nextOccurrence(7, 30, at(6, 0))).toBe(at(7, 30));
    expect(nextOccurrence(7, 30, at(7, 30))).toBe(new Date(2026, 11, 18, 7, 30).getTime());
    expect(nextOccurrence(0, 0, at(23, 0))).toBe(new Date(2026, 11, 18, 0, 0).getTime());
    expect(nextOccurrence(12, 0, at(11, 0))).toBe(at(12, 0));
  });

  it.each([
    [65_000, false, "1:05"],
    [3_605_000, false, "1:00:05"],
    [1_234, true, "0:01.23"],
    [86_400_000, false, "24:00:00"],
  ])("formatClock(%i, %s) → %s", (ms, c, text) => expect(formatClock(ms, c)).toBe(text));
});
