// Usage metrics of the signed-in user: the record, the counting rules, the day and week keys on the
// server-corrected clock and the number formats of the home and statistics pages.
import { invokePurgeable } from "../backend/backendFetch";

export interface FeatureUsage {
  dictation: number;
  assistant: number;
  dictionary: number;
}

export interface UsageMetrics {
  dailyTimeSavedSecs: number;
  weeklyTimeSavedSecs: number;
  prevDayTimeSavedSecs: number;
  prevWeekTimeSavedSecs: number;
  streak: number;
  bestStreak: number;
  totalInteractions: number;
  weeklyInteractions: number;
  interactionWeekId: string;
  heatmap: Record<string, number>;
  wordsByDay: Record<string, number>;
  hourlyByDay?: Record<string, number[]>;
  hourlyWordsByDay: Record<string, number[]>;
  lastActivityDate: string;
  activityByDay: Record<string, number>;
  todayWordCount: number;
  featureUsage: FeatureUsage;
  voicePromptIds?: Record<string, number>;
  voicePromptCutoff?: number;
  [k: string]: unknown;
}

export function defaultMetrics(): UsageMetrics {
  return {
    dailyTimeSavedSecs: 0,
    weeklyTimeSavedSecs: 0,
    prevDayTimeSavedSecs: 0,
    prevWeekTimeSavedSecs: 0,
    streak: 0,
    bestStreak: 0,
    totalInteractions: 0,
    weeklyInteractions: 0,
    interactionWeekId: "",
    heatmap: {},
    wordsByDay: {},
    hourlyWordsByDay: {},
    lastActivityDate: "",
    activityByDay: {},
    todayWordCount: 0,
    featureUsage: { dictation: 0, assistant: 0, dictionary: 0 },
  };
}

export const metricsTimings = { reconcileMs: 30_000, serverClockMs: 300_000, futureMs: 300_000, idCap: 5000 };

type Rec = Record<string, unknown>;
const isObj = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// ---- the server clock ----
let clockOffsetMs = 0;
export const serverNow = () => Date.now() + clockOffsetMs;
export const serverClockOffset = () => clockOffsetMs;
export function setServerClockOffsetForTests(ms: number) {
  clockOffsetMs = ms;
}

/** Corrects the clock by the server's time; any failure leaves it as it was. */
export async function syncServerClock(): Promise<void> {
  const t0 = Date.now();
  try {
    const s = await invokePurgeable<unknown>("server_time_ms");
    if (!finite(s)) return;
    const now = Date.now();
    const rtt = now - t0;
    clockOffsetMs = s + Math.floor(rtt / 2) - now;
  } catch {
    /* the offset stays */
  }
}

// ---- day and week keys ----
const two = (n: number) => String(n).padStart(2, "0");

export function dayKey(t: number | Date = serverNow()): string {
  const d = typeof t === "number" ? new Date(t) : t;
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

/** A key as a date at local noon, so a daylight-saving change never skips or repeats a day. */
export function keyNoon(key: string): Date {
  const [y, m, d] = key.split("-").map(Number);
  return new Date(y, m - 1, d, 12, 0, 0, 0);
}

/** The calendar day of a key as a whole number (days since 1970-01-01), for quick day arithmetic. */
export function dayIndex(key: string): number {
  const y = Number(key.slice(0, 4));
  const m = Number(key.slice(5, 7));
  const d = Number(key.slice(8, 10));
  return Math.round(Date.UTC(y, m - 1, d) / 86_400_000);
}
/** The index of the Sunday on or before a day index (1970-01-01 was a Thursday). */
const sundayOf = (idx: number) => idx - ((idx + 4) % 7 + 7) % 7;

export function addDays(key: string, n: number): string {
  const d = keyNoon(key);
  d.setDate(d.getDate() + n);
  return dayKey(d);
}

export function weekStartKey(key?: string): string {
  const d = keyNoon(key ?? dayKey(serverNow()));
  d.setDate(d.getDate() - d.getDay());
  return dayKey(d);
}

// ---- words and time saved ----
const WORDISH = /[\p{L}\p{N}]/u;
const JOINING_DASH = /(?<=[\p{L}\p{N}])[\u002D\u2010\u2011\u2012\u2013\u2014](?=[\p{L}\p{N}])/gu;

export function countWords(text: unknown): number {
  const t = typeof text === "string" ? text.trim() : "";
  if (t === "" || t === "(voice)") return 0;
  return t
    .replace(JOINING_DASH, " ")
    .split(/\s+/)
    .filter((w) => WORDISH.test(w)).length;
}

export function estimateTimeSavedSecs(audioSecs: number, inputWords: number, outputWords: number = inputWords, mode: string = "dictation"): number {
  if (mode !== "dictation" && mode !== "assistant") return 0;
  const i = finite(inputWords) && inputWords >= 0 ? inputWords : 0;
  const o = finite(outputWords) && outputWords >= 0 ? outputWords : 0;
  if (i === 0 && o === 0) return 0;
  const speaking = finite(audioSecs) && audioSecs > 0 ? audioSecs : (i / 150) * 60;
  const typing = mode === "dictation" ? o * 1.5 * 1.2 + (o > 0 ? 5 : 0) : i * 1.5 + 30 + Math.min(o * 1.5, 120);
  return Math.max(0, typing - speaking);
}

// ---- formats ----
export function formatDuration(secs: number): string {
  if (!(secs > 0)) return "0s";
  if (secs < 60) return `${Math.round(secs)}s`;
  const m = Math.round(secs / 60);
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? `${h}h` : `${h}h ${r}m`;
}
export const formatSavedLabel = (secs: number) => `${formatDuration(secs)} saved`;
export const formatNumber = (n: number) => n.toLocaleString("en-US");
export const formatWholeNumber = (n: number) => Math.max(0, Math.round(n)).toLocaleString("en-US");

export function formatCompactCount(n: number): string {
  const t = Math.max(0, n);
  const scaled = (v: number, unit: string) => `${v < 10 ? v.toFixed(1).replace(/\.0$/, "") : String(Math.round(v))}${unit}`;
  if (t < 1000) return String(Math.round(t));
  if (t < 1_000_000) return scaled(t / 1000, "K");
  return scaled(t / 1_000_000, "M");
}

// ---- periods ----
const sumDays = (map: Record<string, number> | undefined, week: string) => {
  const w = dayIndex(week);
  let s = 0;
  for (const k in map ?? {}) {
    const v = map![k];
    if (finite(v) && sundayOf(dayIndex(k)) === w) s += v;
  }
  return s;
};

export function timeSavedPeriods(heatmap: Record<string, number> | undefined, now = serverNow()) {
  const today = dayKey(now);
  const week = weekStartKey(today);
  const prevWeek = addDays(week, -7);
  const h = heatmap ?? {};
  return {
    dailyTimeSavedSecs: finite(h[today]) ? h[today] : 0,
    prevDayTimeSavedSecs: finite(h[addDays(today, -1)]) ? h[addDays(today, -1)] : 0,
    weeklyTimeSavedSecs: sumDays(h, week),
    prevWeekTimeSavedSecs: sumDays(h, prevWeek),
  };
}

export function wordPeriods(wordsByDay: Record<string, number> | undefined, now = serverNow()) {
  const today = dayKey(now);
  const week = weekStartKey(today);
  const w = wordsByDay ?? {};
  return {
    todayWords: finite(w[today]) ? w[today] : 0,
    yesterdayWords: finite(w[addDays(today, -1)]) ? w[addDays(today, -1)] : 0,
    weeklyWords: sumDays(w, week),
    prevWeekWords: sumDays(w, addDays(week, -7)),
  };
}

export function activeDaysThisWeek(heatmap: Record<string, number> | undefined, now = serverNow(), activity: Record<string, number> = {}): number {
  const week = weekStartKey(dayKey(now));
  let n = 0;
  for (let i = 0; i < 7; i++) {
    const k = addDays(week, i);
    if ((heatmap?.[k] ?? 0) > 0 || (activity[k] ?? 0) > 0) n++;
  }
  return n;
}

export function computeStreak(map: Record<string, number>, now = serverNow()): { streak: number; best: number } {
  const days = new Set<number>();
  for (const k in map) if (map[k] > 0) days.add(dayIndex(k));
  const sorted = [...days].sort((x, y) => x - y);
  let best = 0;
  let run = 0;
  let prev: number | null = null;
  for (const d of sorted) {
    run = prev !== null && d === prev + 1 ? run + 1 : 1;
    best = Math.max(best, run);
    prev = d;
  }
  const today = dayIndex(dayKey(now));
  let d = days.has(today) ? today : today - 1;
  let streak = 0;
  while (days.has(d)) {
    streak++;
    d--;
  }
  return { streak, best };
}

/** Days with time saved count 1, overridden by the interaction counts where a day has one. */
export function activityMap(m: UsageMetrics): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [k, v] of Object.entries(m.heatmap ?? {})) if (v > 0) out[k] = 1;
  for (const [k, v] of Object.entries(m.activityByDay ?? {})) out[k] = v;
  return out;
}

// ---- prompt counting ----
export function fnv1a(text: string): number {
  let h = 2166136261;
  for (const ch of text) {
    h ^= ch.charCodeAt(0);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function legacyPromptId(t: number, mode: string, text: unknown): string {
  const s = typeof text === "string" ? text : "";
  return `legacy:${t}:${mode}:${fnv1a(s)}:${s.length}`;
}

export interface PromptLike {
  id?: unknown;
  text?: unknown;
  mode?: unknown;
  createdAt?: unknown;
  aiOutput?: unknown;
  audioDurationSecs?: unknown;
}

const zeros = () => new Array<number>(24).fill(0);
const dayArray = (v: unknown): number[] => (Array.isArray(v) && v.length === 24 ? v.map((x) => (finite(x) ? x : 0)) : zeros());

/** The derived fields for the current day and week. */
function withDerived(m: UsageMetrics, now: number): UsageMetrics {
  const today = dayKey(now);
  const week = weekStartKey(today);
  const weekSum = sumDays(m.activityByDay, week);
  return {
    ...m,
    ...timeSavedPeriods(m.heatmap, now),
    todayWordCount: finite(m.wordsByDay?.[today]) ? m.wordsByDay[today] : 0,
    weeklyInteractions: Math.max(m.interactionWeekId === week ? m.weeklyInteractions : 0, weekSum),
    interactionWeekId: week,
  };
}

export function applyVoicePrompts(record: UsageMetrics, entries: readonly PromptLike[], now: number, syncMode: boolean): UsageMetrics {
  const firstSync = syncMode && !("voicePromptIds" in record) ;
  // The counted ids are copied only when one is added.
  const baseIds: Record<string, number> = record.voicePromptIds ?? {};
  let ids: Record<string, number> | null = null;
  let cutoff = finite(record.voicePromptCutoff) ? record.voicePromptCutoff : 0;
  const heatmap = { ...record.heatmap };
  const wordsByDay = { ...record.wordsByDay };
  const activityByDay = { ...record.activityByDay };
  const hourlyByDay: Record<string, number[]> = { ...(record.hourlyByDay ?? {}) };
  const hourlyWordsByDay: Record<string, number[]> = { ...record.hourlyWordsByDay };
  const featureUsage = { ...record.featureUsage };
  let total = record.totalInteractions;
  const seen = new Set<string>();
  const tally = new Map<string, { count: number; secs: number[]; words: number[] }>();
  const modeTotals = { dictation: 0, assistant: 0 };
  let added = false;
  const copied = new Set<string>();
  const own = (map: Record<string, number[]>, day: string) => {
    const key = `${map === hourlyByDay ? "s" : "w"}:${day}`;
    if (!copied.has(key)) {
      map[day] = dayArray(map[day]);
      copied.add(key);
    }
    return map[day];
  };

  for (const e of entries) {
    if (!e || typeof e !== "object") continue;
    const t = e.createdAt === undefined || e.createdAt === null ? now : (e.createdAt as number);
    if (!finite(t) || t <= cutoff || t > now + metricsTimings.futureMs) continue;
    const mode = e.mode === undefined || e.mode === null || e.mode === "" ? "dictation" : e.mode;
    if (mode !== "dictation" && mode !== "assistant") continue;
    const givenId = typeof e.id === "string" ? e.id : e.id === undefined || e.id === null ? "" : String(e.id);
    const id = givenId || legacyPromptId(t, mode, e.text);
    if (seen.has(id)) continue;
    seen.add(id);
    const d = new Date(t);
    const day = dayKey(d);
    const hour = d.getHours();
    const words = countWords(e.text);
    const outWords = e.aiOutput !== undefined && e.aiOutput !== null ? countWords(e.aiOutput) : words;
    const audio = finite(e.audioDurationSecs) ? e.audioDurationSecs : 0;
    const saved = estimateTimeSavedSecs(audio, words, outWords, mode);
    let day_t = tally.get(day);
    if (!day_t) tally.set(day, (day_t = { count: 0, secs: zeros(), words: zeros() }));
    day_t.count++;
    day_t.secs[hour] += saved;
    day_t.words[hour] += words;
    modeTotals[mode]++;
    if (id in (ids ?? baseIds)) continue;
    if (ids === null) ids = { ...baseIds };
    ids[id] = t;
    added = true;
    if (firstSync) continue;
    total++;
    featureUsage[mode] = (featureUsage[mode] ?? 0) + 1;
    activityByDay[day] = (activityByDay[day] ?? 0) + 1;
    heatmap[day] = (heatmap[day] ?? 0) + saved;
    wordsByDay[day] = (wordsByDay[day] ?? 0) + words;
    own(hourlyByDay, day)[hour] += saved;
    own(hourlyWordsByDay, day)[hour] += words;
  }

  if (syncMode) {
    for (const [day, tl] of tally) {
      const secs = own(hourlyByDay, day);
      const words = own(hourlyWordsByDay, day);
      for (let h = 0; h < 24; h++) {
        secs[h] = Math.max(secs[h], tl.secs[h]);
        words[h] = Math.max(words[h], tl.words[h]);
      }
      heatmap[day] = Math.max(heatmap[day] ?? 0, secs.reduce((a, b) => a + b, 0));
      wordsByDay[day] = Math.max(wordsByDay[day] ?? 0, words.reduce((a, b) => a + b, 0));
      activityByDay[day] = Math.max(activityByDay[day] ?? 0, tl.count);
    }
    if (firstSync) {
      featureUsage.dictation = Math.max(featureUsage.dictation ?? 0, modeTotals.dictation);
      featureUsage.assistant = Math.max(featureUsage.assistant ?? 0, modeTotals.assistant);
      total = Math.max(total, modeTotals.dictation + modeTotals.assistant);
    }
  }

  const kept = ids ?? baseIds;
  const count = ids === null ? 0 : Object.keys(ids).length;
  if (ids !== null && count > metricsTimings.idCap) {
    const times = Float64Array.from(Object.values(ids)).sort();
    // Newest first, the time of the (cap + 1)-th id.
    cutoff = Math.max(cutoff, times[count - metricsTimings.idCap - 1]);
    for (const k in ids) if (ids[k] <= cutoff) delete ids[k];
  }

  let next: UsageMetrics = {
    ...record,
    heatmap,
    wordsByDay,
    activityByDay,
    hourlyByDay,
    hourlyWordsByDay,
    featureUsage,
    totalInteractions: total,
    voicePromptIds: kept,
  };
  if (cutoff > 0 || record.voicePromptCutoff !== undefined) next.voicePromptCutoff = cutoff;
  const act = activityMap(next);
  const { streak, best } = computeStreak(act, now);
  const active = Object.keys(act)
    .filter((k) => act[k] > 0)
    .sort();
  next = {
    ...next,
    streak,
    bestStreak: Math.max(record.bestStreak, best),
    lastActivityDate: active.length > 0 ? active[active.length - 1] : record.lastActivityDate,
  };
  next = withDerived(next, now);
  // A newly recorded id always changes the record; otherwise compare the texts.
  if (added) return next;
  const text = JSON.stringify(next);
  if (text === serialised(record)) return record;
  serialisedRecords.set(next, text);
  return next;
}

// Records never change once made, so each one's JSON text is computed once.
const serialisedRecords = new WeakMap<UsageMetrics, string>();
function serialised(m: UsageMetrics): string {
  let t = serialisedRecords.get(m);
  if (t === undefined) {
    t = JSON.stringify(m);
    serialisedRecords.set(m, t);
  }
  return t;
}

export function recordInteractionIn(m: UsageMetrics, now: number): UsageMetrics {
  const today = dayKey(now);
  const week = weekStartKey(today);
  const weekly = m.interactionWeekId && m.interactionWeekId === week ? m.weeklyInteractions : 0;
  let { streak, bestStreak, lastActivityDate } = m;
  if (!(lastActivityDate === today && streak > 0)) {
    streak = lastActivityDate === addDays(today, -1) ? (streak === 0 ? 1 : streak + 1) : 1;
    bestStreak = Math.max(bestStreak, streak);
    lastActivityDate = today;
  }
  return {
    ...m,
    activityByDay: { ...m.activityByDay, [today]: (m.activityByDay?.[today] ?? 0) + 1 },
    totalInteractions: m.totalInteractions + 1,
    weeklyInteractions: weekly + 1,
    interactionWeekId: week,
    streak,
    bestStreak,
    lastActivityDate,
  };
}

export function recordFeatureUseIn(m: UsageMetrics, key: unknown): UsageMetrics {
  if (key !== "dictation" && key !== "assistant" && key !== "dictionary") return m;
  return { ...m, featureUsage: { ...m.featureUsage, [key]: (m.featureUsage?.[key] ?? 0) + 1 } };
}

const recentDay = (key: string, now: number) => key === dayKey(now) || key === addDays(dayKey(now), -1);

/** A stored record made current; null when the value is not an object. */
export function hydratedMetrics(stored: unknown, now: number): UsageMetrics | null {
  if (!isObj(stored)) return null;
  const m = { ...defaultMetrics(), ...(stored as Partial<UsageMetrics>) } as UsageMetrics;
  const week = weekStartKey(dayKey(now));
  const f = isObj(m.featureUsage) ? (m.featureUsage as Rec) : {};
  const n = (v: unknown) => (finite(v) ? v : 0);
  const out: UsageMetrics = {
    ...m,
    streak: recentDay(String(m.lastActivityDate ?? ""), now) ? m.streak : 0,
    weeklyInteractions: !m.interactionWeekId || String(m.interactionWeekId).includes("-W") || m.interactionWeekId === week ? m.weeklyInteractions : 0,
    interactionWeekId: week,
    heatmap: isObj(m.heatmap) ? m.heatmap : {},
    wordsByDay: isObj(m.wordsByDay) ? m.wordsByDay : {},
    activityByDay: isObj(m.activityByDay) ? m.activityByDay : {},
    hourlyWordsByDay: isObj(m.hourlyWordsByDay) ? m.hourlyWordsByDay : {},
    featureUsage: { dictation: n(f.dictation), assistant: n(f.assistant), dictionary: n(f.dictionary) },
  };
  const today = dayKey(now);
  return { ...out, ...timeSavedPeriods(out.heatmap, now), todayWordCount: finite(out.wordsByDay[today]) ? out.wordsByDay[today] : 0 };
}

export function reconciledMetrics(m: UsageMetrics, now: number): UsageMetrics {
  const act = activityMap(m);
  const hasDay = Object.keys(act).length > 0;
  const streak = hasDay ? computeStreak(act, now).streak : recentDay(m.lastActivityDate, now) ? m.streak : 0;
  const next = withDerived({ ...m, streak }, now);
  const keys = ["dailyTimeSavedSecs", "weeklyTimeSavedSecs", "prevDayTimeSavedSecs", "prevWeekTimeSavedSecs", "streak", "weeklyInteractions", "interactionWeekId", "todayWordCount"] as const;
  return keys.every((k) => next[k] === m[k]) ? m : next;
}
