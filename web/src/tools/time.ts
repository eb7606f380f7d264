// Time texts shared by the main window's tools, its top bar and the overlay.

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const two = (n: number) => String(n).padStart(2, "0");

/** "9.05 pm": the local time of day, 12-hour clock without a leading zero. */
export function formatReminderTime(at: number): string {
  const d = new Date(at);
  const h = d.getHours();
  const h12 = h % 12 === 0 ? 12 : h % 12;
  return `${h12}.${two(d.getMinutes())} ${h < 12 ? "am" : "pm"}`;
}

export interface TimedItem {
  at: number;
}

/** The item with the smallest `at` later than now, or null. */
export function nextReminder<T extends TimedItem>(reminders: readonly T[], now: number): T | null {
  let best: T | null = null;
  for (const r of reminders) if (Number.isFinite(r.at) && r.at > now && (best === null || r.at < best.at)) best = r;
  return best;
}

/** "1m" under a minute (or past), else "45m", "2h", "2h 5m". */
export function formatTimeUntil(at: number, now: number): string {
  const s = Math.max(0, Math.floor((at - now) / 1000));
  if (s < 60) return "1m";
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  const r = m % 60;
  if (h > 0) return r > 0 ? `${h}h ${r}m` : `${h}h`;
  return `${m}m`;
}

/** "just now", "3 min ago", "2 hr ago", "1 day ago", "4 days ago". */
export function formatTimeAgo(t: number, now: number): string {
  const d = Math.max(0, now - t);
  if (d < 60_000) return "just now";
  if (d < 3_600_000) return `${Math.floor(d / 60_000)} min ago`;
  if (d < 86_400_000) return `${Math.floor(d / 3_600_000)} hr ago`;
  const days = Math.floor(d / 86_400_000);
  return `${days} day${days > 1 ? "s" : ""} ago`;
}

export interface DateParts {
  month: string;
  day: string;
  hour: string;
  minute: string;
  weekday: string;
}

export function reminderDateParts(date: Date): DateParts {
  const h12 = date.getHours() % 12 === 0 ? 12 : date.getHours() % 12;
  return {
    month: MONTHS[date.getMonth()],
    day: String(date.getDate()),
    hour: two(h12),
    minute: two(date.getMinutes()),
    weekday: WEEKDAYS[date.getDay()],
  };
}

/** The next instant at that local time: today if still ahead, else tomorrow. */
export function nextOccurrence(hour: number, minute: number, now: number = Date.now()): number {
  const d = new Date(now);
  d.setHours(hour, minute, 0, 0);
  if (d.getTime() > now) return d.getTime();
  const t = new Date(now);
  t.setDate(t.getDate() + 1);
  t.setHours(hour, minute, 0, 0);
  return t.getTime();
}

/** "1:05", "1:00:05"; with centiseconds "0:01.23". */
export function formatClock(ms: number, withCentiseconds = false): string {
  const v = Math.max(0, ms);
  const s = Math.floor(v / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const base = h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${m}:${two(sec)}`;
  return withCentiseconds ? `${base}.${two(Math.floor((v % 1000) / 10))}` : base;
}

/** A timer's length for notices: "1 hr 30 min", "2 min 5 sec", "45 sec". */
export function formatLength(totalSeconds: number): string {
  const n = Math.max(0, Math.floor(totalSeconds));
  const h = Math.floor(n / 3600);
  const m = Math.floor((n % 3600) / 60);
  const s = n % 60;
  if (h > 0 && m > 0) return `${h} hr ${m} min`;
  if (h > 0) return `${h} hr`;
  if (m > 0 && s > 0) return `${m} min ${s} sec`;
  if (m > 0) return `${m} min`;
  return `${s} sec`;
}

/** Time left of a timer at `now`. */
export function timerRemainingMs(t: { remainingMs: number; startedAt: number | null; status?: string }, now: number): number {
  if (t.startedAt != null && (t.status === undefined || t.status === "running")) return Math.max(0, t.remainingMs - (now - t.startedAt));
  return t.remainingMs;
}

/** The stopwatch's reading at `now`. */
export function stopwatchElapsedMs(s: { elapsedMs: number; startedAt: number | null; running?: boolean }, now: number): number {
  return s.elapsedMs + (s.startedAt != null && s.running !== false ? now - s.startedAt : 0);
}
