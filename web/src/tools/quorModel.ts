// The records of the main window's store (scratchpad text, reminders, dictionary, today's prompts,
// pending reminder alerts) and the pure rules that change them. The provider applies these.
import { formatReminderTime } from "./time";

export interface Reminder {
  id: string;
  label: string;
  at: number;
}
export interface ReminderAlert {
  id: string;
  label: string;
  scheduledAt: number;
  overdueMs: number;
}
export interface DictionaryEntry {
  id: string;
  text: string;
}
export interface StoredPrompt {
  id: string;
  text: string;
  aiOutput?: string;
  mode?: "dictation" | "assistant";
  timeLabel: string;
  audioDurationSecs?: number;
  createdAt: number;
}
export interface QuorState {
  scratchpadText: string;
  reminders: Reminder[];
  dictionaryEntries: DictionaryEntry[];
  dictionaryDeletedWords: string[];
  todayPrompts: StoredPrompt[];
  pendingReminderAlerts: ReminderAlert[];
}

export const EMPTY_QUOR_STATE: QuorState = {
  scratchpadText: "",
  reminders: [],
  dictionaryEntries: [],
  dictionaryDeletedWords: [],
  todayPrompts: [],
  pendingReminderAlerts: [],
};

export const DICTIONARY_LIMIT = 500;
export const DICTIONARY_TEXT_MAX = 50;
export const ARROW = " → ";
export const TEXT_TOO_LONG = "Dictionary word and definition are each limited to 50 characters.";
export const WORD_PRESENT = "That word is already in your dictionary.";
export const HOUR_MS = 3_600_000;

type Rec = Record<string, unknown>;
const isObj = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);

/** "prompt-", "dict-" or "rm-" and eight hex digits of a fresh v4 UUID. */
export function localId(prefix: string): string {
  const uuid =
    typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
      ? crypto.randomUUID()
      : Array.from({ length: 8 }, () => Math.floor(Math.random() * 16).toString(16)).join("");
  return `${prefix}-${uuid.slice(0, 8)}`;
}

/** The store's time label of a prompt: "9.05 am". */
export const timeLabel = formatReminderTime;

// ---- records from outside (file, backup, cloud) ----

/** Keeps the well-formed reminders; each dropped one is written to the console. */
export function wellFormedReminders(list: unknown[]): Reminder[] {
  const out: Reminder[] = [];
  for (const r of list) {
    if (isObj(r) && typeof r.id === "string" && typeof r.label === "string" && typeof r.at === "number" && Number.isFinite(r.at)) {
      out.push({ id: r.id, label: r.label, at: r.at });
    } else {
      console.warn("[store] skipped a reminder that is not well formed:", r);
    }
  }
  return out;
}

export function wellFormedAlerts(list: unknown[]): ReminderAlert[] {
  const out: ReminderAlert[] = [];
  for (const a of list) {
    if (isObj(a) && typeof a.id === "string" && typeof a.label === "string" && typeof a.scheduledAt === "number" && Number.isFinite(a.scheduledAt)) {
      const overdue = typeof a.overdueMs === "number" && Number.isFinite(a.overdueMs) ? Math.max(0, a.overdueMs) : 0;
      out.push({ id: a.id, label: a.label, scheduledAt: a.scheduledAt, overdueMs: overdue });
    } else {
      console.warn("[store] skipped a reminder alert that is not well formed:", a);
    }
  }
  return out;
}

export function wellFormedEntries(list: unknown[]): DictionaryEntry[] {
  const out: DictionaryEntry[] = [];
  for (const e of list) {
    if (isObj(e) && typeof e.text === "string") out.push({ id: typeof e.id === "string" && e.id ? e.id : localId("dict"), text: e.text });
    else console.warn("[store] skipped a dictionary entry that is not well formed:", e);
  }
  return out;
}

const textList = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

// ---- reminders ----

export function splitDueReminders(list: readonly Reminder[], now: number): { open: Reminder[]; alerts: ReminderAlert[] } {
  const open: Reminder[] = [];
  const alerts: ReminderAlert[] = [];
  for (const r of list) {
    if (r.at <= now) alerts.push({ id: r.id, label: r.label, scheduledAt: r.at, overdueMs: Math.max(0, now - r.at) });
    else open.push(r);
  }
  return { open, alerts };
}

/** The pending alerts with the new ones appended, each id once. */
export function appendAlerts(pending: readonly ReminderAlert[], alerts: readonly ReminderAlert[]): ReminderAlert[] {
  const out = [...pending];
  for (const a of alerts) if (!out.some((p) => p.id === a.id)) out.push(a);
  return out;
}

/** Trimmed, first character upper-cased; null when empty. */
export function reminderLabel(label: unknown): string | null {
  const t = String(label ?? "").trim();
  if (!t) return null;
  return t.charAt(0).toUpperCase() + t.slice(1);
}

/** "7:30" → {7, 30}; anything else (24:00, 7:3, 07:60, "") → null. */
export function parseTime24h(text: unknown): { hour: number; minute: number } | null {
  if (typeof text !== "string" || text === "") return null;
  const m = /^(\d{1,2}):(\d{2})$/.exec(text);
  if (!m) return null;
  const hour = Number(m[1]);
  const minute = Number(m[2]);
  if (hour > 23 || minute > 59) return null;
  return { hour, minute };
}

// ---- dictionary ----

/** The word for the duplicate test: before the first " → ", trimmed, lower-case. */
export function entryWord(text: string): string {
  const i = text.indexOf(ARROW);
  return (i >= 0 ? text.slice(0, i) : text).trim().toLowerCase();
}

/** The word key for deleted words and merging: before the first arrow, whatever spaces surround it. */
export function dictionaryWordKey(text: unknown): string {
  if (typeof text !== "string" || text === "") return "";
  const i = text.indexOf("→");
  return (i >= 0 ? text.slice(0, i) : text).trim().toLowerCase();
}

export const dictionaryHint = (entries: readonly DictionaryEntry[]) => entries.map((e) => e.text).join("\n");

export function mergeDictionaryEntries(current: DictionaryEntry[], incoming: DictionaryEntry[], deletedWords: readonly string[]): DictionaryEntry[] {
  const D = new Set(deletedWords.map((w) => String(w).trim().toLowerCase()).filter((w) => w !== ""));
  const K = new Set(current.map((e) => dictionaryWordKey(e.text)));
  const notDeleted = (e: DictionaryEntry) => !D.has(dictionaryWordKey(e.text));
  if (incoming.length < current.length) {
    if (D.size === 0) return current;
    const explained = incoming.every((e) => {
      const k = dictionaryWordKey(e.text);
      return k === "" || K.has(k) || D.has(k);
    });
    return explained ? incoming.filter(notDeleted) : current;
  }
  if (incoming.length === current.length) return incoming.filter(notDeleted);
  const added = incoming.filter((e) => {
    const k = dictionaryWordKey(e.text);
    return k !== "" && !K.has(k) && !D.has(k);
  });
  return added.length === 0 ? current : [...current, ...added];
}

export interface EmittedEvent {
  event: string;
  payload: unknown;
}

export interface DictionaryChange {
  stored: boolean;
  entries: DictionaryEntry[];
  deletedWords: string[];
  events: EmittedEvent[];
}

export function addDictionaryEntryTo(
  entries: DictionaryEntry[],
  deletedWords: string[],
  rawWord: unknown,
  rawDefinition: unknown,
  fromAi: boolean,
): DictionaryChange {
  const unchanged = (events: EmittedEvent[] = []): DictionaryChange => ({ stored: false, entries, deletedWords, events });
  const word = String(rawWord ?? "").trim();
  const definition = String(rawDefinition ?? "").trim();
  if (!word) return unchanged();
  if (word.length > DICTIONARY_TEXT_MAX || definition.length > DICTIONARY_TEXT_MAX) {
    return unchanged(fromAi ? [] : [{ event: "action-error", payload: { text: TEXT_TOO_LONG } }]);
  }
  const lower = word.toLowerCase();
  if (fromAi && definition) {
    const i = entries.findIndex((e) => entryWord(e.text) === lower && !e.text.includes(ARROW));
    if (i >= 0) {
      const next = entries.slice();
      next[i] = { ...entries[i], text: `${entries[i].text}${ARROW}${definition}` };
      return { stored: true, entries: next, deletedWords, events: [{ event: "dictionary-entry-added", payload: { word, definition, updated: true } }] };
    }
  }
  if (entries.length >= DICTIONARY_LIMIT) return unchanged();
  if (entries.some((e) => entryWord(e.text) === lower)) {
    return unchanged(fromAi ? [] : [{ event: "action-error", payload: { text: WORD_PRESENT } }]);
  }
  const text = definition ? `${word}${ARROW}${definition}` : word;
  const next = [...entries, { id: localId("dict"), text }];
  const deleted = deletedWords.includes(lower) ? deletedWords.filter((w) => w !== lower) : deletedWords;
  const events: EmittedEvent[] = fromAi
    ? [{ event: "dictionary-entry-added", payload: { word, definition } }]
    : [{ event: "metric-feature-use", payload: { key: "dictionary" } }];
  return { stored: true, entries: next, deletedWords: deleted, events };
}

export function removeDictionaryEntryFrom(entries: DictionaryEntry[], deletedWords: string[], id: string): DictionaryChange {
  const entry = entries.find((e) => e.id === id);
  if (!entry) return { stored: false, entries, deletedWords, events: [] };
  const key = dictionaryWordKey(entry.text);
  return {
    stored: true,
    entries: entries.filter((e) => e.id !== id),
    deletedWords: key && !deletedWords.includes(key) ? [...deletedWords, key] : deletedWords,
    events: [{ event: "metric-feature-use", payload: { key: "dictionary" } }],
  };
}

/** The page's save: "a:b" + "c" → word "a", definition "b → c"; a text with no separator is a word alone. */
export function splitPageEntry(word: string, definition: string): { word: string; definition: string } {
  const w = word.trim();
  const d = definition.trim();
  const joined = w && d ? `${w}${ARROW}${d}` : w || d;
  const m = /^(.*?)\s*[→:]\s*([\s\S]*)$/.exec(joined);
  if (m && m[1].trim() && m[2].trim()) return { word: m[1].trim(), definition: m[2].trim() };
  return { word: joined, definition: "" };
}

// ---- today's prompts ----

export interface PromptOptions {
  id?: unknown;
  audioDurationSecs?: unknown;
  aiOutput?: unknown;
  mode?: unknown;
  createdAt?: unknown;
}

const keptMode = (m: unknown) => (m === "dictation" || m === "assistant" ? m : undefined);

/** The list after adding or updating one prompt; the same list when nothing changed. */
export function addPromptTo(list: StoredPrompt[], text: unknown, optionsOrDuration: PromptOptions | number | undefined | null, now: number): StoredPrompt[] {
  const o: PromptOptions = typeof optionsOrDuration === "number" ? { audioDurationSecs: optionsOrDuration } : (optionsOrDuration ?? {});
  const createdAt = typeof o.createdAt === "number" && o.createdAt > 0 ? o.createdAt : now;
  const t = String(text ?? "").trim();
  if (!t) return list;
  const givenId = o.id === undefined || o.id === null ? "" : String(o.id).trim();
  const id = givenId || localId("prompt");
  const aiOutput = typeof o.aiOutput === "string" && o.aiOutput.trim() ? o.aiOutput.trim() : undefined;
  const mode = keptMode(o.mode);
  const audio = typeof o.audioDurationSecs === "number" && o.audioDurationSecs > 0 ? o.audioDurationSecs : undefined;
  const at = list.findIndex((p) => p.id === id);
  if (at >= 0) {
    const old = list[at];
    const longer = aiOutput !== undefined && aiOutput.length > (old.aiOutput?.length ?? 0);
    const newMode = mode !== undefined && mode !== old.mode;
    if (!longer && !newMode) return list;
    const next = list.slice();
    next[at] = { ...old, ...(longer ? { aiOutput } : {}), ...(newMode ? { mode } : {}) };
    return next;
  }
  const entry: StoredPrompt = { id, text: t, timeLabel: timeLabel(createdAt), createdAt };
  if (aiOutput !== undefined) entry.aiOutput = aiOutput;
  if (mode !== undefined) entry.mode = mode;
  if (audio !== undefined) entry.audioDurationSecs = audio;
  return [entry, ...list];
}

/** Current then incoming entries, normalised, collapsed by key (longer answer wins), newest first. */
export function hydratePrompts(current: readonly unknown[], incoming: readonly unknown[], now: number): StoredPrompt[] {
  const kept = new Map<string, StoredPrompt>();
  for (const raw of [...current, ...incoming]) {
    if (!isObj(raw)) continue;
    const text = typeof raw.text === "string" ? raw.text.trim() : "";
    if (!text) continue;
    const createdAt = typeof raw.createdAt === "number" && raw.createdAt > 0 ? raw.createdAt : typeof raw.at === "number" && raw.at > 0 ? raw.at : now;
    const rawId = typeof raw.id === "string" ? raw.id : raw.id === undefined || raw.id === null ? undefined : String(raw.id);
    const id = rawId === undefined ? localId("prompt") : rawId;
    const entry: StoredPrompt = {
      id,
      text,
      timeLabel: typeof raw.timeLabel === "string" && raw.timeLabel ? raw.timeLabel : timeLabel(createdAt),
      createdAt,
    };
    const mode = keptMode(raw.mode);
    if (mode) entry.mode = mode;
    if (raw.aiOutput !== undefined) entry.aiOutput = raw.aiOutput as string;
    if (raw.audioDurationSecs !== undefined) entry.audioDurationSecs = raw.audioDurationSecs as number;
    const key = id === "" ? `t:${createdAt}:${text.toLowerCase()}` : `i:${id}`;
    const have = kept.get(key);
    const len = (p: StoredPrompt | undefined) => (typeof p?.aiOutput === "string" ? p.aiOutput.length : 0);
    if (!have) kept.set(key, entry);
    else if (len(entry) > len(have)) kept.set(key, entry);
  }
  // Array.prototype.sort is stable: equal times keep their order.
  return [...kept.values()].sort((a, b) => b.createdAt - a.createdAt);
}

// ---- a loaded state ----

/** A stored state as the store takes it: lists that are not arrays load empty. */
export function loadedState(raw: Rec): QuorState {
  return {
    scratchpadText: typeof raw.scratchpadText === "string" ? raw.scratchpadText : "",
    reminders: Array.isArray(raw.reminders) ? wellFormedReminders(raw.reminders) : [],
    dictionaryEntries: Array.isArray(raw.dictionaryEntries) ? wellFormedEntries(raw.dictionaryEntries) : [],
    dictionaryDeletedWords: textList(raw.dictionaryDeletedWords),
    todayPrompts: Array.isArray(raw.todayPrompts) ? (raw.todayPrompts.filter(isObj) as unknown as StoredPrompt[]) : [],
    pendingReminderAlerts: Array.isArray(raw.pendingReminderAlerts) ? wellFormedAlerts(raw.pendingReminderAlerts) : [],
  };
}
