// The home dashboard's rules: the hotkey pairs, the greeting and today's prompts.

export type HotkeyState = "activation" | "assistant" | "dictation" | "assistantDictation";

type Rec = Record<string, unknown>;
const isObj = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === "string" ? v.trim() : v === undefined || v === null ? "" : String(v).trim());

/** A hotkey value as two key names, or null when it is not set. */
export function hotkeyPair(value: unknown): [string, string] | null {
  if (typeof value === "string") {
    const parts = value.split(/[+,\s]+/).filter((p) => p !== "");
    return parts.length >= 2 ? [parts[0], parts[1]] : null;
  }
  if (Array.isArray(value)) {
    const a = text(value[0]);
    const b = text(value[1]);
    return a && b ? [a, b] : null;
  }
  if (isObj(value)) {
    const pick = (...keys: string[]) => {
      for (const k of keys) if (k in value && value[k] !== undefined && value[k] !== null) return text(value[k]);
      return "";
    };
    const a = pick("0", "first", "firstKey");
    const b = pick("1", "second", "secondKey");
    return a && b ? [a, b] : null;
  }
  return null;
}

export function hotkeyState(assistant: unknown, dictation: unknown): HotkeyState {
  const a = hotkeyPair(assistant) !== null;
  const d = hotkeyPair(dictation) !== null;
  return a && d ? "assistantDictation" : a ? "assistant" : d ? "dictation" : "activation";
}

export const hotkeySignature = (assistant: unknown, dictation: unknown) => {
  const a = hotkeyPair(assistant) ?? ["", ""];
  const d = hotkeyPair(dictation) ?? ["", ""];
  return [...a, ...d].join("|");
};

export const GREETINGS: Record<HotkeyState, [string, string][]> = {
  activation: [
    ["{GREET}", "Set hotkeys in General Settings."],
    ["Welcome back,", "Configure your assistant and dictation shortcuts."],
    ["Ready?", "Configure hotkeys in General Settings."],
  ],
  assistant: [
    ["{GREET}", "Hold {A1}{A2} to ask something."],
    ["Welcome back,", "Hold {A1}{A2} when you need an answer."],
    ["What's up?", "Hold {A1}{A2} and ask."],
  ],
  dictation: [
    ["{GREET}", "Hold {D1}{D2} to dictate."],
    ["Welcome back,", "Hold {D1}{D2} and speak."],
    ["Write it out,", "Hold {D1}{D2} where your cursor is."],
  ],
  assistantDictation: [
    ["{GREET}", "Ask with {A1}{A2}, dictate with {D1}{D2}."],
    ["Welcome back,", "{A1}{A2} to ask, {D1}{D2} to dictate."],
    ["Back at it,", "Ask with {A1}{A2} or dictate with {D1}{D2}."],
  ],
};

export const greetWord = (hour: number) => (hour < 12 ? "Good morning," : hour < 17 ? "Good afternoon," : "Good evening,");

export function chooseGreeting(state: HotkeyState, hour: number, random = Math.random): { large: string; small: string } {
  const list = GREETINGS[state];
  const [large, small] = list[Math.min(list.length - 1, Math.floor(random() * list.length))];
  return { large: large.replace("{GREET}", greetWord(hour)), small };
}

/**
 * The large line as shown: a greeting that leads up to a name ("Back at it,") gets the user's first
 * name, or loses its comma when the user has none.
 */
export function greetingWithName(large: string, name: string | null): string {
  if (!large.endsWith(",")) return large;
  return name ? `${large} ${name}` : large.slice(0, -1);
}

/** The user's first name from the account's profile (a Google account has one), or null. */
export function firstNameOf(user: { user_metadata?: Record<string, unknown> | null } | null | undefined): string | null {
  const meta = user?.user_metadata ?? {};
  for (const key of ["given_name", "first_name", "full_name", "name"]) {
    const v = meta[key];
    if (typeof v === "string" && v.trim()) return v.trim().split(/\s+/)[0];
  }
  return null;
}

export type LinePart = { kind: "text"; text: string } | { kind: "key"; key: string };

/** The small line as text and key chips; unknown placeholders vanish, empty keys show nothing. */
export function renderTemplate(template: string, keys: Record<string, string>): LinePart[] {
  const out: LinePart[] = [];
  const re = /\{([A-Z0-9]+)\}/g;
  let last = 0;
  for (let m = re.exec(template); m; m = re.exec(template)) {
    if (m.index > last) out.push({ kind: "text", text: template.slice(last, m.index) });
    const k = keys[m[1]];
    if (k) out.push({ kind: "key", key: k });
    last = m.index + m[0].length;
  }
  if (last < template.length) out.push({ kind: "text", text: template.slice(last) });
  return out;
}

export function keysOf(assistant: unknown, dictation: unknown): Record<string, string> {
  const a = hotkeyPair(assistant) ?? ["", ""];
  const d = hotkeyPair(dictation) ?? ["", ""];
  return { A1: a[0], A2: a[1], D1: d[0], D2: d[1] };
}

/** Today's prompts by the machine's clock, in the store's order. */
export function promptsOfToday<T extends { createdAt?: unknown }>(list: readonly T[], now: number): T[] {
  const d = new Date(now);
  return list.filter((p) => {
    if (typeof p.createdAt !== "number" || !Number.isFinite(p.createdAt)) return false;
    const c = new Date(p.createdAt);
    return c.getFullYear() === d.getFullYear() && c.getMonth() === d.getMonth() && c.getDate() === d.getDate();
  });
}

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** A prompt row's corner radius for its height. */
export const rowRadius = (h: number) => Math.max(20, Math.min(31, 31 - (h - 56) * 0.16));

export const shareDayText = (duration: string) => `I saved ${duration} today with Talvenor!`;
