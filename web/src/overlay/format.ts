// Texts and durations of the notifications and pills.

/** How long an answer stays: 200 ms per word, at least 10 s. */
export function answerDurationMs(text: string): number {
  const trimmed = text.trim();
  const words = trimmed === "" ? 0 : trimmed.split(/\s+/).length;
  return Math.max(10000, (words / 5) * 1000);
}

/** "1 hr 30 min", "2 min 5 sec", "45 sec" from whole seconds. */
export function durationText(totalSeconds: number): string {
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

const two = (n: number) => String(n).padStart(2, "0");

/** "1:05" or "1:02:03"; the stopwatch adds hundredths: "1:05.42". */
export function clockText(ms: number, hundredths = false): string {
  const v = Math.max(0, ms);
  const a = Math.floor(v / 1000);
  const h = Math.floor(a / 3600);
  const m = Math.floor((a % 3600) / 60);
  const s = a % 60;
  const base = h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
  return hundredths ? `${base}.${two(Math.floor((v % 1000) / 10))}` : base;
}

/** "just now", "3 min ago", "2 hr ago", "1 day ago", "4 days ago". */
export function relativeTime(scheduledAt: number, now: number): string {
  const diff = Math.max(0, now - scheduledAt);
  if (diff < 60_000) return "just now";
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} min ago`;
  if (diff < 86_400_000) return `${Math.floor(diff / 3_600_000)} hr ago`;
  const d = Math.floor(diff / 86_400_000);
  return d === 1 ? "1 day ago" : `${d} days ago`;
}

/** Drops a text repeated within the window; one guard per toast type. */
export class DuplicateGuard {
  private last: { text: string; at: number } | null = null;
  constructor(private readonly windowMs = 800) {}
  /** True when the text may show (and remembers it). */
  admit(text: string, now: number): boolean {
    if (this.last && this.last.text === text && now - this.last.at < this.windowMs) return false;
    this.last = { text, at: now };
    return true;
  }
}

/** The text a finished stream keeps, from what it shows and the final text; "" keeps it streaming. */
export function finalAnswerText(shown: string, final: string): string {
  const a = shown.trim();
  const b = final.trim();
  if (b === "") return a;
  if (a === "") return b;
  return b.startsWith(a) ? b : a;
}

/** Whether a streamed delta may replace what a toast shows. */
export function deltaApplies(shown: string, next: string): boolean {
  return shown === "" || next.startsWith(shown);
}

/** Remaining time of a timer at `now`. */
export function timerRemainingMs(t: { remainingMs: number; startedAt: number | null }, now: number): number {
  return t.startedAt != null ? Math.max(0, t.remainingMs - (now - t.startedAt)) : t.remainingMs;
}

/** Elapsed time of the stopwatch at `now`. */
export function stopwatchElapsedMs(s: { elapsedMs: number; startedAt: number | null }, now: number): number {
  return s.elapsedMs + (s.startedAt != null ? now - s.startedAt : 0);
}
