// What the statistics page draws, as pure functions of the metrics record.
import { addDays, dayKey, keyNoon, weekStartKey, type UsageMetrics } from "./metrics";

/** The chart's top: the largest value rounded up to 1, 2, 5 or 10 times a power of ten; the empty maximum for none. */
export function axisMax(values: readonly number[], emptyMax: number): number {
  const max = values.reduce((a, b) => (Number.isFinite(b) && b > a ? b : a), 0);
  if (max <= 0) return emptyMax;
  const p = 10 ** Math.floor(Math.log10(max));
  for (const f of [1, 2, 5, 10]) if (f * p >= max) return f * p;
  return 10 * p;
}

export const gridValues = (max: number) => [0, max / 4, max / 2, (3 * max) / 4, max];

export const HOUR_LABELS: Record<number, string> = { 0: "12a", 6: "6a", 12: "12p", 18: "6p" };
export const WEEKDAY_LABELS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

const dayArray = (v: unknown): number[] =>
  Array.isArray(v) && v.length === 24 && v.every((x) => typeof x === "number" && Number.isFinite(x)) ? (v as number[]) : new Array(24).fill(0);

/** Today's and yesterday's 24 hourly values; yesterday's total lands at noon when it has no hours. */
export function hourlySeries(hourly: Record<string, unknown> | undefined, daily: Record<string, number> | undefined, today: string) {
  const yesterday = addDays(today, -1);
  const t = dayArray(hourly?.[today]);
  let y = dayArray(hourly?.[yesterday]);
  const total = daily?.[yesterday] ?? 0;
  if (total > 0 && y.every((v) => v === 0)) {
    y = new Array(24).fill(0);
    y[12] = total;
  }
  return { today: t, yesterday: y };
}

export function dailySeries(map: Record<string, number> | undefined, today: string) {
  const week = weekStartKey(today);
  const prev = addDays(week, -7);
  const take = (start: string) => Array.from({ length: 7 }, (_, i) => map?.[addDays(start, i)] ?? 0);
  return { thisWeek: take(week), lastWeek: take(prev), thisWeekKeys: Array.from({ length: 7 }, (_, i) => addDays(week, i)) };
}

export function lastDays(map: Record<string, number> | undefined, today: string, n = 90) {
  const keys = Array.from({ length: n }, (_, i) => addDays(today, i - (n - 1)));
  return { keys, values: keys.map((k) => map?.[k] ?? 0) };
}

export const NINETY_LABEL_POINTS = [0, 15, 30, 45, 60, 75, 89];

export function shortMonthDay(key: string, locale?: string): string {
  return keyNoon(key).toLocaleDateString(locale, { month: "short", day: "numeric" });
}

/** How a day is named in a tooltip, relative to today. */
export function dayName(key: string, today: string, locale?: string): string {
  const diff = Math.round((keyNoon(today).getTime() - keyNoon(key).getTime()) / 86_400_000);
  if (diff === 0) return "Today";
  if (diff === 1) return "Yesterday";
  if (diff >= 2 && diff <= 6) return `${diff} days ago`;
  if (diff >= 7 && diff <= 13) return "1 week ago";
  return shortMonthDay(key, locale);
}

export const hourName = (day: string, hour: number) => `${day} · ${hour % 12 === 0 ? 12 : hour % 12}:00 ${hour < 12 ? "AM" : "PM"}`;

export function heatColor(v: number, max: number): string {
  if (!(v > 0)) return "rgb(28, 24, 40)";
  const c = Math.min(1, v / Math.max(1, max));
  return `rgb(${Math.round(36 + 162 * c)}, ${Math.round(30 + 156 * c)}, ${Math.round(58 + 170 * c)})`;
}
export const HEAT_LEGEND = [0, 0.2, 0.4, 0.6, 0.8, 1];
/** A legend swatch for a share c of the maximum. */
export const heatSwatch = (c: number) => (c <= 0 ? heatColor(0, 1) : heatColor(c, 1));

export const PIE_FEATURES = [
  { key: "dictation", color: "rgba(96,165,250,0.95)", label: "Dictation" },
  { key: "assistant", color: "rgba(192,132,252,0.95)", label: "Assistant" },
  { key: "dictionary", color: "rgba(248,113,113,0.92)", label: "Dictionary (your edits)" },
] as const;

export function pieParts(usage: UsageMetrics["featureUsage"]) {
  const counts = PIE_FEATURES.map((f) => ({ ...f, count: Math.max(0, Number(usage?.[f.key]) || 0) }));
  const total = counts.reduce((a, b) => a + b.count, 0);
  return {
    total,
    rows: counts.map((c) => ({ ...c, percent: total > 0 ? Math.round((c.count / total) * 100) : 0 })),
    slices: counts.filter((c) => c.count > 0),
    /** One feature holds 99.9% or more: drawn as a whole disc. */
    disc: counts.find((c) => total > 0 && c.count / total >= 0.999) ?? null,
  };
}

/** The tooltip's centre x: 10 px above the pointer, kept 12 px inside the window's edges. */
export function tooltipCenterX(pointerX: number, width: number, windowWidth: number): number {
  const half = width / 2;
  return Math.min(Math.max(pointerX, 12 + half), windowWidth - 12 - half);
}

export function shareWeekText(duration: string, activeDays: number): string {
  const suffix = activeDays === 0 ? "" : activeDays === 1 ? " by using it consistently for 1 day" : ` by using it consistently for ${activeDays} days`;
  return `I saved ${duration} this week with Talvenor${suffix}!`;
}

export const todayKey = (now: number) => dayKey(now);
