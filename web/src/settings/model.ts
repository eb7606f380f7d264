// The user's settings record, its defaults and the rules that clean a stored record up.

export type Tone = "Informal" | "Casual" | "Formal";
export type Processor = "Standard" | "Enhanced";
export type HotkeyPair = [string, string];
export interface DictationalTone {
  messaging: Tone;
  workApps: Tone;
  email: Tone;
}

export interface UserSettings {
  activationHotkey: HotkeyPair | null;
  assistantHotkey: HotkeyPair | null;
  dictationHotkey: HotkeyPair | null;
  repasteHotkey: HotkeyPair | null;
  intelligenceEnabled: boolean;
  dictationalTone: DictationalTone;
  conversationalTone: string;
  processor: Processor;
  voiceProcessing: Processor;
  centralProcessing: Processor;
  contextSummarizationThreshold: number;
  launchOnStartup: boolean;
  minimizeToTray: boolean;
  micDeviceId: string | null;
  speechLanguage: string;
  autoReplaceKeywords: boolean;
  autoDictationFormatting: boolean;
  indexRecentInteractions: boolean;
  indexScratchpad: boolean;
  holdToRecord: boolean;
  tutorialCompleted?: boolean;
  tutorialStep?: string;
  [key: string]: unknown;
}

export const defaultSettings: Readonly<UserSettings> = Object.freeze({
  activationHotkey: ["Ctrl", "Space"],
  assistantHotkey: ["Alt", "V"],
  dictationHotkey: ["Ctrl", "Space"],
  repasteHotkey: ["Alt", "5"],
  intelligenceEnabled: true,
  dictationalTone: { messaging: "Informal", workApps: "Formal", email: "Formal" },
  conversationalTone: "Formal",
  processor: "Standard",
  voiceProcessing: "Standard",
  centralProcessing: "Standard",
  contextSummarizationThreshold: 80,
  launchOnStartup: false,
  minimizeToTray: false,
  micDeviceId: null,
  speechLanguage: "auto",
  autoReplaceKeywords: false,
  autoDictationFormatting: false,
  indexRecentInteractions: false,
  indexScratchpad: false,
  holdToRecord: true,
}) as UserSettings;

/** A fresh copy of the defaults (nested values not shared). */
export function freshDefaults(): UserSettings {
  return JSON.parse(JSON.stringify(defaultSettings));
}

/** The record of a user who has none stored yet. */
export function firstRunSettings(micDeviceId: string | null): UserSettings {
  return { ...freshDefaults(), launchOnStartup: true, minimizeToTray: true, tutorialCompleted: false, tutorialStep: "cinematic", micDeviceId };
}

const TONE_MAP: Record<string, Tone> = {
  "Very Informal": "Informal",
  Balanced: "Casual",
  Professional: "Formal",
  Strict: "Formal",
  Informal: "Informal",
  Casual: "Casual",
  Formal: "Formal",
};

export const TONE_CHANNELS = ["messaging", "workApps", "email"] as const;

export function normalizeDictationalTone(tones: unknown): DictationalTone {
  const src = tones && typeof tones === "object" ? (tones as Record<string, unknown>) : {};
  const pick = (v: unknown): Tone => (typeof v === "string" && Object.hasOwn(TONE_MAP, v) ? TONE_MAP[v] : "Casual");
  return { messaging: pick(src.messaging), workApps: pick(src.workApps), email: pick(src.email) };
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** A stored record brought into shape: defaults for missing keys, tones and processor made consistent. */
export function normalizeSettings(stored: unknown): UserSettings {
  const s = isObj(stored) ? stored : {};
  const base = freshDefaults();
  const out: UserSettings = { ...base, ...s } as UserSettings;
  out.dictationalTone = normalizeDictationalTone({ ...base.dictationalTone, ...(isObj(s.dictationalTone) ? s.dictationalTone : {}) });
  const enhanced = [s.processor, s.voiceProcessing, s.centralProcessing].includes("Enhanced");
  const p: Processor = enhanced ? "Enhanced" : "Standard";
  out.processor = out.voiceProcessing = out.centralProcessing = p;
  out.indexRecentInteractions = s.indexRecentInteractions === true;
  out.indexScratchpad = s.indexScratchpad === true;
  out.holdToRecord = s.holdToRecord !== false;
  return out;
}

/** The overlay's mirror: defaults, then its current record, then the main window's record. */
export function mergeOverlaySync(current: UserSettings, payload: unknown): UserSettings {
  const p = isObj(payload) ? payload : {};
  const out = { ...freshDefaults(), ...current, ...p } as UserSettings;
  out.dictationalTone = normalizeDictationalTone({ ...defaultSettings.dictationalTone, ...current.dictationalTone, ...(isObj(p.dictationalTone) ? p.dictationalTone : {}) });
  return out;
}

const HOTKEYS = ["activationHotkey", "assistantHotkey", "dictationHotkey", "repasteHotkey"] as const;
const TAKE_UNLESS_MISSING = [
  "conversationalTone",
  "contextSummarizationThreshold",
  "speechLanguage",
  "autoReplaceKeywords",
  "autoDictationFormatting",
  "indexRecentInteractions",
  "indexScratchpad",
  "holdToRecord",
] as const;

/** A cloud copy merged into the record in memory. */
export function mergeHydration(current: UserSettings, partial: Record<string, unknown>): UserSettings {
  const out = { ...current, ...partial } as UserSettings;
  out.dictationalTone = normalizeDictationalTone({ ...normalizeDictationalTone(current.dictationalTone), ...(isObj(partial.dictationalTone) ? partial.dictationalTone : {}) });
  for (const k of TAKE_UNLESS_MISSING) out[k] = (partial[k] ?? current[k]) as never;
  const proc = (partial.processor ?? current.processor ?? "Standard") as Processor;
  out.processor = out.voiceProcessing = out.centralProcessing = proc;
  for (const k of HOTKEYS) out[k] = (k in partial ? partial[k] : current[k]) as never;
  if (typeof partial.tutorialCompleted === "boolean") out.tutorialCompleted = partial.tutorialCompleted;
  else if ("tutorialCompleted" in current) out.tutorialCompleted = current.tutorialCompleted;
  else delete out.tutorialCompleted;
  if (typeof partial.tutorialStep === "string") out.tutorialStep = partial.tutorialStep;
  else if ("tutorialStep" in current) out.tutorialStep = current.tutorialStep;
  else delete out.tutorialStep;
  return out;
}

/** The voice values the native side caches for every voice turn. */
export function voicePayload(s: UserSettings, ownerId: string, settingsRevision: number) {
  return {
    settingsRevision,
    ownerId,
    conversationalTone: s.conversationalTone,
    dictationalTone: s.dictationalTone,
    autoReplaceKeywords: s.autoReplaceKeywords,
    autoDictationFormatting: s.autoDictationFormatting === true,
    holdToRecord: s.holdToRecord !== false,
    indexRecentInteractions: s.indexRecentInteractions === true,
    indexScratchpad: s.indexScratchpad === true,
    speechLanguage: typeof s.speechLanguage === "string" && s.speechLanguage ? s.speechLanguage : "auto",
  };
}

// ---- hotkeys ----
export const MODIFIERS = ["Ctrl", "Shift", "Alt", "Meta"];

const KEY_NAMES: Record<string, string> = {
  " ": "Space",
  Control: "Ctrl",
  OS: "Meta",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
  Escape: "Esc",
};

/** The name the recording dialog gives a browser key. */
export function keyName(key: string): string {
  if (Object.hasOwn(KEY_NAMES, key)) return KEY_NAMES[key];
  if (key.length === 1) return key.toUpperCase();
  return key;
}

export function isValidChord(first: string | null, second: string | null): boolean {
  return !!first && !!second && MODIFIERS.includes(first);
}

export function chordText(pair: HotkeyPair | null | undefined): string {
  return pair ? `${pair[0]} + ${pair[1]}` : "Not set";
}

// ---- speech languages ----
export const SPEECH_LANGUAGES: ReadonlyArray<{ code: string; label: string }> = [
  ["auto", "Auto"], ["en", "English"], ["es", "Español"], ["fr", "Français"], ["de", "Deutsch"], ["pt", "Português"],
  ["it", "Italiano"], ["nl", "Nederlands"], ["pl", "Polski"], ["ru", "Русский"], ["uk", "Українська"], ["tr", "Türkçe"],
  ["ar", "العربية"], ["hi", "हिन्दी"], ["bn", "বাংলা"], ["ur", "اردو"], ["zh", "中文"], ["ja", "日本語"], ["ko", "한국어"],
  ["th", "ไทย"], ["vi", "Tiếng Việt"], ["id", "Bahasa Indonesia"], ["ms", "Bahasa Melayu"], ["sv", "Svenska"],
  ["no", "Norsk"], ["da", "Dansk"], ["fi", "Suomi"], ["el", "Ελληνικά"], ["he", "עברית"], ["ro", "Română"],
  ["cs", "Čeština"], ["hu", "Magyar"], ["sk", "Slovenčina"], ["hr", "Hrvatski"], ["bg", "Български"], ["sr", "Српски"],
  ["ca", "Català"], ["tl", "Filipino"], ["sw", "Kiswahili"], ["ta", "தமிழ்"], ["te", "తెలుగు"], ["mr", "मराठी"],
  ["gu", "ગુજરાતી"], ["kn", "ಕನ್ನಡ"], ["ml", "മലയാളം"], ["pa", "ਪੰਜਾਬੀ"],
].map(([code, label]) => ({ code, label }));

const LANGUAGE_CODES = new Set(SPEECH_LANGUAGES.map((l) => l.code));

/** The list entry a stored language value stands for. */
export function normalizeSpeechLanguage(value: unknown): string {
  const v = (typeof value === "string" ? value : "auto").trim();
  if (!v || v.toLowerCase() === "auto") return "auto";
  if (LANGUAGE_CODES.has(v)) return v;
  const base = v.replace("_", "-").split("-")[0].toLowerCase();
  return LANGUAGE_CODES.has(base) ? base : "auto";
}

export function speechLanguageLabel(value: unknown): string {
  const code = normalizeSpeechLanguage(value);
  return SPEECH_LANGUAGES.find((l) => l.code === code)!.label;
}
