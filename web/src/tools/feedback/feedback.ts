// Sending a satisfaction rating to the backend, and when the floating card offers itself.
import { backendFetch } from "../../backend/backendFetch";
import { backendSettings } from "../../backend/config";

export const FEEDBACK_LABELS = ["Extremely dissatisfied", "Dissatisfied", "Neutral", "Satisfied", "Extremely Satisfied"] as const;
export const NETWORK_TEXT = "Could not reach the feedback service. Check your connection and try again.";
export const SIGN_IN_TEXT = "Sign in to submit feedback.";
export const GENERIC_TEXT = "Could not submit feedback";

export const feedbackTimings = {
  /** The check mark draws in 750 ms, then the success shows one more second. */
  successHoldMs: 1750,
  errorPhaseMs: 1600,
  checkEveryMs: 3_600_000,
  stepSlideMs: 280,
  closeResetMs: 260,
};
export const feedbackSuccessHoldMs = feedbackTimings.successHoldMs;

export const LAST_ROLL_KEY = "quor-feedback-last-roll";
export const LAST_SHOWN_KEY = "quor-feedback-last-shown";
const HOUR = 3_600_000;

export async function submitFeedback(accessToken: string, level: number, message: string | null | undefined): Promise<void> {
  const { url, anonKey } = backendSettings();
  const text = typeof message === "string" ? message.trim() : "";
  let res: Response;
  try {
    res = await backendFetch(`${url}/functions/v1/submit-feedback`, {
      method: "POST",
      headers: { Authorization: `Bearer ${accessToken}`, apikey: anonKey, "Content-Type": "application/json" },
      body: JSON.stringify({ satisfaction: level, message: text === "" ? null : text }),
    });
  } catch (e) {
    const msg = e instanceof Error ? e.message : String(e ?? "");
    if (/failed to fetch|networkerror|load failed/i.test(msg)) throw new Error(NETWORK_TEXT);
    throw e;
  }
  if (res.ok) return;
  let body: unknown = {};
  try {
    body = await res.json();
  } catch {
    body = {};
  }
  const err = body && typeof body === "object" ? (body as Record<string, unknown>).error : undefined;
  throw new Error(typeof err === "string" && err ? err : `Submit failed (${res.status})`);
}

const stamp = (storage: Storage, key: string): number | null => {
  const raw = storage.getItem(key);
  if (raw === null) return null;
  return Number(raw);
};

/** Whether the floating card offers itself now (it records the roll). */
export function shouldPromptFeedback(now = Date.now(), storage: Storage | null = safeStorage(), random = Math.random): boolean {
  try {
    if (!storage) return false;
    const shown = stamp(storage, LAST_SHOWN_KEY);
    const lastShown = shown !== null ? shown : (stamp(storage, LAST_ROLL_KEY) ?? 0);
    if (Number.isFinite(lastShown) && lastShown > 0 && now - lastShown < 72 * HOUR) return false;
    const lastRoll = stamp(storage, LAST_ROLL_KEY) ?? 0;
    if (Number.isFinite(lastRoll) && lastRoll > 0 && now - lastRoll < 24 * HOUR) return false;
    storage.setItem(LAST_ROLL_KEY, String(now));
    return random() < 1 / 3;
  } catch {
    return false;
  }
}

export function markFeedbackShown(now = Date.now(), storage: Storage | null = safeStorage()): void {
  try {
    storage?.setItem(LAST_SHOWN_KEY, String(now));
    storage?.setItem(LAST_ROLL_KEY, String(now));
  } catch {
    /* ignored */
  }
}

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** The text a failed submission shows. */
export function failureText(e: unknown): string {
  const msg = e instanceof Error ? e.message : typeof e === "string" ? e : "";
  return msg || GENERIC_TEXT;
}
