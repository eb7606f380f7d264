import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backendSettings } from "../../backend/config";
import { LAST_ROLL_KEY, LAST_SHOWN_KEY, NETWORK_TEXT, feedbackSuccessHoldMs, feedbackTimings, markFeedbackShown, shouldPromptFeedback, submitFeedback } from "./feedback";

const HOUR = 3_600_000;
const NOW = 1_800_000_000_000;

function memoryStorage(init: Record<string, string> = {}, failing = false): Storage {
  const m = new Map(Object.entries(init));
  return {
    getItem: (k: string) => {
      if (failing) throw new Error("denied");
      return m.has(k) ? m.get(k)! : null;
    },
    setItem: (k: string, v: string) => {
      if (failing) throw new Error("denied");
      m.set(k, v);
    },
    removeItem: (k: string) => void m.delete(k),
    clear: () => m.clear(),
    key: () => null,
    get length() {
      return m.size;
    },
  } as Storage;
}

describe("submitFeedback", () => {
  let fetchMock: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    fetchMock = vi.fn(async () => new Response(null, { status: 204 }));
    vi.stubGlobal("fetch", fetchMock);
  });
  afterEach(() => vi.unstubAllGlobals());

  it("posts the level and the trimmed message, blanks as null, with the token and the key", async () => {
    await submitFeedback("tok", 4, "  great app  ");
    await submitFeedback("tok", 2, "   ");
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
    expect(url).toBe(`${backendSettings().url}/functions/v1/submit-feedback`);
    const h = new Headers(init.headers);
    expect(h.get("authorization")).toBe("Bearer tok");
    expect(h.get("apikey")).toBe(backendSettings().anonKey);
    expect(h.get("content-type")).toBe("application/json");
    expect(init.method).toBe("POST");
    expect(JSON.parse(String(init.body))).toEqual({ satisfaction: 4, message: "great app" });
    expect(JSON.parse(String((fetchMock.mock.calls[1] as [string, RequestInit])[1].body))).toEqual({ satisfaction: 2, message: null });
  });

  it.each([
    ["a 500 with a body that is not JSON", () => new Response("oops", { status: 500 }), "Submit failed (500)"],
    ["a JSON error text", () => new Response(JSON.stringify({ error: "Rate limited" }), { status: 429 }), "Rate limited"],
    ["a network failure", () => Promise.reject(new TypeError("Failed to fetch")), NETWORK_TEXT],
    ["a WebKit load failure", () => Promise.reject(new TypeError("Load failed")), NETWORK_TEXT],
    ["another error", () => Promise.reject(new Error("boom")), "boom"],
  ])("fails on %s", async (_n, reply, text) => {
    fetchMock.mockImplementation(reply as () => Promise<Response>);
    await expect(submitFeedback("tok", 3, null)).rejects.toThrow(text);
  });
});

describe("when the card offers itself", () => {
  const always = () => 0;
  const never = () => 0.5;
  it.each([
    ["first start rolls", {}, NOW, always, true],
    ["a lost first roll waits 72 hours", { [LAST_ROLL_KEY]: String(NOW - 48 * HOUR) }, NOW, always, false],
    ["…and rolls after them", { [LAST_ROLL_KEY]: String(NOW - 73 * HOUR) }, NOW, always, true],
    ["72 hours after a showing", { [LAST_SHOWN_KEY]: String(NOW - 70 * HOUR), [LAST_ROLL_KEY]: String(NOW - 30 * HOUR) }, NOW, always, false],
    ["once a day after that", { [LAST_SHOWN_KEY]: String(NOW - 100 * HOUR), [LAST_ROLL_KEY]: String(NOW - 23 * HOUR) }, NOW, always, false],
    ["a shown stamp that is not a number lifts the 72-hour rule", { [LAST_SHOWN_KEY]: "x", [LAST_ROLL_KEY]: String(NOW - 25 * HOUR) }, NOW, always, true],
    ["a roll stamp that is not a number lifts the 24-hour rule", { [LAST_SHOWN_KEY]: String(NOW - 100 * HOUR), [LAST_ROLL_KEY]: "x" }, NOW, always, true],
    ["a lost roll", {}, NOW, never, false],
  ])("%s", (_n, init, now, random, want) => {
    const s = memoryStorage(init as Record<string, string>);
    expect(shouldPromptFeedback(now, s, random)).toBe(want);
  });

  it("records the roll; failing storage answers no; marking ignores failures", () => {
    const s = memoryStorage();
    shouldPromptFeedback(NOW, s, never);
    expect(s.getItem(LAST_ROLL_KEY)).toBe(String(NOW));
    expect(shouldPromptFeedback(NOW, memoryStorage({}, true), always)).toBe(false);
    expect(shouldPromptFeedback(NOW, null, always)).toBe(false);
    expect(() => markFeedbackShown(NOW, memoryStorage({}, true))).not.toThrow();
    markFeedbackShown(NOW, s);
    expect([s.getItem(LAST_SHOWN_KEY), s.getItem(LAST_ROLL_KEY)]).toEqual([String(NOW), String(NOW)]);
  });

  it("the phases' times", () => {
    expect(feedbackSuccessHoldMs).toBe(1750);
    expect(feedbackTimings.errorPhaseMs).toBe(1600);
  });
});
