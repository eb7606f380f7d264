// Texts and durations of the notifications and pills. The clock and time texts live in the tools'
// time module, which the main window shares.
export { formatClock, formatLength, formatTimeAgo, stopwatchElapsedMs, timerRemainingMs } from "../tools/time";

/** How long an answer stays: 200 ms per word, at least 10 s. */
export function answerDurationMs(text: string): number {
  const trimmed = text.trim();
  const words = trimmed === "" ? 0 : trimmed.split(/\s+/).length;
  return Math.max(10000, (words / 5) * 1000);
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
