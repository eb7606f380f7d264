import { afterEach, describe, expect, it } from "vitest";
import {
  activeDaysThisWeek,
  applyVoicePrompts,
  computeStreak,
  countWords,
  dayKey,
  defaultMetrics,
  estimateTimeSavedSecs,
  fnv1a,
  formatCompactCount,
  formatDuration,
  formatSavedLabel,
  hydratedMetrics,
  legacyPromptId,
  metricsTimings,
  reconciledMetrics,
  recordInteractionIn,
  setServerClockOffsetForTests,
  timeSavedPeriods,
  weekStartKey,
  wordPeriods,
  type UsageMetrics,
} from "./metrics";

process.env.TZ = "America/New_York";
// Thursday 2026-12-17, 10:00 local.
const NOW = new Date(2026, 11, 17, 10, 0).getTime();
const HOUR = 3_600_000;
afterEach(() => setServerClockOffsetForTests(0));

describe("words and time saved", () => {
  it.each([
    ["state-of-the-art", 4],
    ["(voice)", 0],
    ["  ", 0],
    ["a - b", 2],
    ["– —", 0],
    ["naïve café, 42 times", 4],
  ])("countWords(%j) = %i", (t, n) => expect(countWords(t)).toBe(n));

  it("estimates: 145 s for a dictation, 172 s for an assistant turn, 0 for other modes", () => {
    expect(estimateTimeSavedSecs(40, 100, 100, "dictation")).toBe(145);
    expect(estimateTimeSavedSecs(8, 20, 200, "assistant")).toBe(172);
    expect(estimateTimeSavedSecs(8, 20, 200, "other")).toBe(0);
    expect(estimateTimeSavedSecs(0, 0, 0)).toBe(0);
    expect(estimateTimeSavedSecs(0, 150)).toBeCloseTo(150 * 1.8 + 5 - 60);
  });

  it.each([
    [59.5, "60s"],
    [89, "1m"],
    [3570, "1h"],
    [3900, "1h 5m"],
    [0, "0s"],
    [-3, "0s"],
  ])("formatDuration(%s) = %s", (s, t) => expect(formatDuration(s)).toBe(t));

  it.each([
    [999.6, "1000"],
    [1500, "1.5K"],
    [2000, "2K"],
    [10000, "10K"],
    [2_500_000, "2.5M"],
    [-4, "0"],
  ])("formatCompactCount(%s) = %s", (n, t) => expect(formatCompactCount(n)).toBe(t));

  it("the saved label", () => expect([0, 720, 3900].map(formatSavedLabel)).toEqual(["0s saved", "12m saved", "1h 5m saved"]));
});

describe("days, weeks and streaks", () => {
  it("keys at local noon, weeks from Sunday, across a daylight-saving change", () => {
    expect(dayKey(NOW)).toBe("2026-12-17");
    expect(weekStartKey("2026-12-17")).toBe("2026-12-13");
    expect(weekStartKey("2026-12-13")).toBe("2026-12-13");
    expect(weekStartKey("2026-03-10")).toBe("2026-03-08");
    expect(weekStartKey("2026-11-02")).toBe("2026-11-01");
  });

  it.each([
    ["active yesterday, nothing today", { "2026-12-14": 1, "2026-12-15": 1, "2026-12-16": 1 }, 3, 3],
    ["a gap yesterday", { "2026-12-15": 2 }, 0, 1],
    ["today after a run", { "2026-12-10": 1, "2026-12-11": 1, "2026-12-16": 1, "2026-12-17": 1 }, 2, 2],
    ["empty", {}, 0, 0],
  ])("computeStreak: %s", (_n, map, streak, best) => expect(computeStreak(map, NOW)).toEqual({ streak, best }));

  it("an interaction: 1 after a gap, 5 after a run of 4, nothing more on the same day, week count from 1 on a new week", () => {
    const base = { ...defaultMetrics(), lastActivityDate: "2026-12-16", streak: 4, bestStreak: 4, interactionWeekId: "2026-12-06", weeklyInteractions: 9 };
    const once = recordInteractionIn(base, NOW);
    expect(once).toMatchObject({ streak: 5, bestStreak: 5, lastActivityDate: "2026-12-17", weeklyInteractions: 1, interactionWeekId: "2026-12-13", totalInteractions: 1 });
    expect(recordInteractionIn(once, NOW)).toMatchObject({ streak: 5, weeklyInteractions: 2, activityByDay: { "2026-12-17": 2 } });
    expect(recordInteractionIn({ ...base, lastActivityDate: "2026-12-01" }, NOW).streak).toBe(1);
  });

  it("periods, words and active days", () => {
    const heat = { "2026-12-17": 30, "2026-12-16": 20, "2026-12-13": 5, "2026-12-12": 100, "2026-12-06": 7, "2026-12-05": 1 };
    expect(timeSavedPeriods(heat, NOW)).toEqual({ dailyTimeSavedSecs: 30, prevDayTimeSavedSecs: 20, weeklyTimeSavedSecs: 55, prevWeekTimeSavedSecs: 107 });
    expect(wordPeriods(heat, NOW)).toEqual({ todayWords: 30, yesterdayWords: 20, weeklyWords: 55, prevWeekWords: 107 });
    expect(activeDaysThisWeek(heat, NOW, { "2026-12-14": 1, "2026-12-15": 0 })).toBe(4);
  });
});

describe("counting voice prompts", () => {
  const p = (over: Record<string, unknown>) => ({ id: "p1", text: "one two three", mode: "dictation", createdAt: NOW - HOUR, ...over });

  it("counts a prompt live and then in the day's list once; the legacy id finds an entry without id", () => {
    const live = applyVoicePrompts(defaultMetrics(), [p({}), p({ id: undefined, text: "four five", createdAt: NOW - 2 * HOUR })], NOW, false);
    expect(live.totalInteractions).toBe(2);
    expect(live.wordsByDay["2026-12-17"]).toBe(5);
    expect(live.hourlyWordsByDay["2026-12-17"][9]).toBe(3);
    const synced = applyVoicePrompts(live, [p({}), p({ id: undefined, text: "four five", createdAt: NOW - 2 * HOUR })], NOW, true);
    expect(synced).toBe(live);
    expect(Object.keys(live.voicePromptIds!)).toContain(legacyPromptId(NOW - 2 * HOUR, "dictation", "four five"));
    expect(legacyPromptId(5, "assistant", "hé")).toBe(`legacy:5:assistant:${fnv1a("hé")}:2`);
    expect(fnv1a("")).toBe(2166136261);
    expect(fnv1a("a")).toBe(0xe40c292c);
  });

  it("takes entries up to 5 minutes ahead; never one at or before the cutoff", () => {
    const m = applyVoicePrompts(defaultMetrics(), [p({ id: "ahead4", createdAt: NOW + 4 * 60_000 }), p({ id: "ahead6", createdAt: NOW + 6 * 60_000 })], NOW, false);
    expect(Object.keys(m.voicePromptIds!)).toEqual(["ahead4"]);
    const cut = applyVoicePrompts({ ...defaultMetrics(), voicePromptCutoff: NOW - HOUR }, [p({})], NOW, false);
    expect(cut.totalInteractions).toBe(0);
  });

  it("caps the counted ids and moves the cutoff to the newest dropped one", () => {
    const ids: Record<string, number> = {};
    for (let i = 0; i < metricsTimings.idCap; i++) ids[`old${i}`] = NOW - 10 * HOUR + i;
    const m = applyVoicePrompts({ ...defaultMetrics(), voicePromptIds: ids }, [p({ id: "new" })], NOW, false);
    expect(Object.keys(m.voicePromptIds!)).toHaveLength(metricsTimings.idCap);
    expect(m.voicePromptIds!.old0).toBeUndefined();
    expect(m.voicePromptCutoff).toBe(NOW - 10 * HOUR);
    expect(applyVoicePrompts(m, [p({ id: "old0", createdAt: NOW - 10 * HOUR })], NOW, false)).toBe(m);
  });

  it("a first sync without ids adds nothing but lifts the hours and counts to what the list proves", () => {
    const list = Array.from({ length: 10 }, (_, i) => p({ id: `d${i}`, createdAt: NOW - HOUR + i }));
    const restored = { ...defaultMetrics() } as UsageMetrics;
    const m = applyVoicePrompts(restored, list, NOW, true);
    expect(m.featureUsage.dictation).toBe(10);
    expect(m.totalInteractions).toBe(10);
    expect(m.activityByDay["2026-12-17"]).toBe(10);
    expect(m.hourlyWordsByDay["2026-12-17"][9]).toBe(30);
    expect(m.wordsByDay["2026-12-17"]).toBe(30);
    expect(Object.keys(m.voicePromptIds!)).toHaveLength(10);
  });

  it("a (voice) prompt counts no words and no time but one interaction and an active day", () => {
    const m = applyVoicePrompts(defaultMetrics(), [p({ text: "(voice)" })], NOW, false);
    expect(m).toMatchObject({ totalInteractions: 1, streak: 1, lastActivityDate: "2026-12-17", featureUsage: { dictation: 1 } });
    expect(m.heatmap["2026-12-17"]).toBe(0);
  });
});

describe("restoring and reconciling", () => {
  it("keeps a weekly count under an older -W label, resets a stale streak, rebuilds the feature counts", () => {
    const h = hydratedMetrics({ interactionWeekId: "2025-W07", weeklyInteractions: 4, streak: 6, lastActivityDate: "2026-12-10", featureUsage: { dictation: 2, extra: 9 }, custom: "kept" }, NOW)!;
    expect(h).toMatchObject({ weeklyInteractions: 4, interactionWeekId: "2026-12-13", streak: 0, featureUsage: { dictation: 2, assistant: 0, dictionary: 0 }, custom: "kept" });
    expect(hydratedMetrics("nope", NOW)).toBeNull();
    expect(hydratedMetrics({ interactionWeekId: "2026-12-06", weeklyInteractions: 4 }, NOW)!.weeklyInteractions).toBe(0);
  });

  it("a reconcile that changes nothing returns the same record; a new day drops the streak", () => {
    const m = reconciledMetrics(recordInteractionIn(defaultMetrics(), NOW), NOW);
    expect(reconciledMetrics(m, NOW)).toBe(m);
    expect(reconciledMetrics(m, NOW + 24 * HOUR).streak).toBe(1);
    expect(reconciledMetrics(m, NOW + 48 * HOUR).streak).toBe(0);
  });
});
