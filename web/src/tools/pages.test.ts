import { describe, expect, it } from "vitest";
import { axisMax, gridValues, heatColor, hourlySeries, pieParts, shareWeekText, tooltipCenterX, dayName, hourName } from "./statsModel";
import { chooseGreeting, firstNameOf, greetingWithName, hotkeyPair, hotkeyState, keysOf, plural, promptsOfToday, renderTemplate, rowRadius, shareDayText } from "./homeModel";
import { formatDuration } from "./metrics";
import { dialogLengthMs, nextFieldValue, ringFraction } from "./pages/TimerParts";
import { describeDue, dialogDueTime } from "./pages/ReminderParts";

process.env.TZ = "Europe/Berlin";

describe("statistics drawing rules", () => {
  it.each([
    [[37], 60, 50],
    [[120, 3], 60, 200],
    [[], 60, 60],
    [[0, 0], 10, 10],
    [[1000], 10, 1000],
    [[7], 10, 10],
    [[0.3], 60, 0.5],
  ])("axis of %o (empty %i) tops at %i", (values, empty, want) => expect(axisMax(values, empty)).toBe(want));

  it("grid lines of an empty time chart read 0s 15s 30s 45s 1m", () => expect(gridValues(60).map(formatDuration)).toEqual(["0s", "15s", "30s", "45s", "1m"]));

  it("yesterday's total without hours lands at noon; today has no such fallback", () => {
    const s = hourlySeries({ "2026-12-16": new Array(24).fill(0), "2026-12-17": [1, 2] }, { "2026-12-16": 500, "2026-12-17": 70 }, "2026-12-17");
    expect(s.yesterday[12]).toBe(500);
    expect(s.yesterday.reduce((a, b) => a + b)).toBe(500);
    expect(s.today).toEqual(new Array(24).fill(0));
  });

  it("heat colours, the disc and the legend", () => {
    expect(heatColor(0, 10)).toBe("rgb(28, 24, 40)");
    expect(heatColor(10, 10)).toBe("rgb(198, 186, 228)");
    expect(heatColor(5, 10)).toBe("rgb(117, 108, 143)");
    const one = pieParts({ dictation: 0, assistant: 12, dictionary: 0 });
    expect(one.disc?.key).toBe("assistant");
    expect(one.rows.map((r) => r.percent)).toEqual([0, 100, 0]);
    const mix = pieParts({ dictation: 1, assistant: 1, dictionary: 1 });
    expect(mix.disc).toBeNull();
    expect(mix.rows.map((r) => r.percent)).toEqual([33, 33, 33]);
    expect(pieParts({ dictation: 0, assistant: 0, dictionary: 0 }).total).toBe(0);
  });

  it("keeps the tooltip 12 px inside the window", () => {
    expect(tooltipCenterX(995, 100, 1000)).toBe(938);
    expect(tooltipCenterX(3, 100, 1000)).toBe(62);
    expect(tooltipCenterX(500, 100, 1000)).toBe(500);
  });

  it.each([
    [0, "I saved 1h 30m this week with Talvenor!"],
    [1, "I saved 1h 30m this week with Talvenor by using it consistently for 1 day!"],
    [3, "I saved 1h 30m this week with Talvenor by using it consistently for 3 days!"],
  ])("share text for %i active days", (d, text) => expect(shareWeekText(formatDuration(5400), d)).toBe(text));

  it("names points relative to today", () => {
    expect(["2026-12-17", "2026-12-16", "2026-12-12", "2026-12-10", "2026-12-04"].map((k) => dayName(k, "2026-12-17"))).toEqual([
      "Today",
      "Yesterday",
      "5 days ago",
      "1 week ago",
      "1 week ago",
    ]);
    expect(hourName("Today", 0)).toBe("Today · 12:00 AM");
    expect(hourName("Yesterday", 15)).toBe("Yesterday · 3:00 PM");
  });
});

describe("home dashboard rules", () => {
  it.each([
    ["Ctrl+Space", ["Ctrl", "Space"]],
    ["Ctrl , Space", ["Ctrl", "Space"]],
    [["Ctrl", "Space"], ["Ctrl", "Space"]],
    [{ first: "Ctrl", second: "Space" }, ["Ctrl", "Space"]],
    [{ 0: "Ctrl", 1: "Space" }, ["Ctrl", "Space"]],
    [{ firstKey: " Ctrl ", secondKey: "Space" }, ["Ctrl", "Space"]],
    ["Ctrl", null],
    [["Ctrl", " "], null],
    [42, null],
    [null, null],
  ])("hotkey %j → %j", (v, want) => expect(hotkeyPair(v)).toEqual(want));

  it("greetings and their key chips", () => {
    expect(hotkeyState(null, ["Ctrl", "Space"])).toBe("dictation");
    expect(hotkeyState(null, null)).toBe("activation");
    expect(hotkeyState("Alt+V", "Ctrl+Space")).toBe("assistantDictation");
    expect(chooseGreeting("dictation", 9, () => 0)).toEqual({ large: "Good morning,", small: "Hold {D1}{D2} to dictate." });
    expect(chooseGreeting("activation", 16, () => 0).large).toBe("Good afternoon,");
    expect(chooseGreeting("activation", 17, () => 0.99).large).toBe("Ready?");
    expect(renderTemplate("Hold {D1}{D2} to dictate.", keysOf(null, ["Ctrl", "Space"]))).toEqual([
      { kind: "text", text: "Hold " },
      { kind: "key", key: "Ctrl" },
      { kind: "key", key: "Space" },
      { kind: "text", text: " to dictate." },
    ]);
    expect(renderTemplate("Ask {A1}{X9}.", keysOf(null, null))).toEqual([
      { kind: "text", text: "Ask " },
      { kind: "text", text: "." },
    ]);
  });

  it("a greeting that leads up to a name gets the first name, or loses its comma", () => {
    expect(["Back at it,", "Good morning,", "Ready?"].map((l) => greetingWithName(l, null))).toEqual(["Back at it", "Good morning", "Ready?"]);
    expect(greetingWithName("Back at it,", "Ada")).toBe("Back at it, Ada");
    expect(greetingWithName("What's up?", "Ada")).toBe("What's up?");
    expect([{ user_metadata: { full_name: " Ada  Lovelace " } }, { user_metadata: { given_name: "Grace", name: "G H" } }, { user_metadata: {} }, null].map(firstNameOf)).toEqual([
      "Ada",
      "Grace",
      null,
      null,
    ]);
  });

  it("today's prompts by the local day; singular forms; the row radius; the share text", () => {
    const now = new Date(2026, 11, 17, 0, 30).getTime();
    const list = [{ createdAt: new Date(2026, 11, 16, 23, 59).getTime() }, { createdAt: now - 1000 }, {}, { createdAt: "x" }];
    expect(promptsOfToday(list, now)).toEqual([list[1]]);
    expect([plural(1, "prompt", "prompts"), plural(2, "word", "words"), plural(0, "word", "words")]).toEqual(["1 prompt", "2 words", "0 words"]);
    expect([56, 100, 200].map(rowRadius)).toEqual([31, 31 - 44 * 0.16, 20]);
    expect(shareDayText(formatDuration(3900))).toBe("I saved 1h 5m today with Talvenor!");
  });
});

describe("timer and reminder dialogs", () => {
  it.each([
    ["", "24", 23, ""],
    ["2", "23", 23, "23"],
    ["5", "60", 59, "5"],
    ["", "4x", 59, "4"],
    ["12", "123", 59, "12"],
  ])("field %j typed %j (max %i) → %j", (cur, typed, max, want) => expect(nextFieldValue(cur, typed, max)).toBe(want));

  it("the length, the ring and the reminder time", () => {
    expect(dialogLengthMs("", "", "")).toBe(0);
    expect(dialogLengthMs("23", "59", "59")).toBe(86_399_000);
    expect(ringFraction(5, 0)).toBe(0);
    expect(ringFraction(30, 60)).toBe(0.5);
    const at = new Date(2026, 11, 17, 13, 0).getTime();
    expect(dialogDueTime("24", "00", at)).toBe(new Date(2026, 11, 18, 0, 0).getTime());
    expect(dialogDueTime("12", "00", at)).toBe(new Date(2026, 11, 18, 12, 0).getTime());
    expect(dialogDueTime("12", "00", at - 2 * 3_600_000)).toBe(new Date(2026, 11, 17, 12, 0).getTime());
    // What the dialog states before saving.
    expect(describeDue(dialogDueTime("12", "00", at), at)).toBe("Tomorrow, Fri 18 Dec at 12.00 pm");
    expect(describeDue(dialogDueTime("24", "00", at), at)).toBe("Tomorrow, Fri 18 Dec at 12.00 am");
    expect(describeDue(dialogDueTime("12", "00", at - 2 * 3_600_000), at - 2 * 3_600_000)).toBe("Today, Thu 17 Dec at 12.00 pm");
    expect(describeDue(new Date(2026, 11, 20, 9, 5).getTime(), at)).toBe("Sun 20 Dec at 9.05 am");
  });
});
