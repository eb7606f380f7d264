// The walkthrough's steps, the voice-hotkey fences and the intro's phrase sequence.
import { invoke } from "../native/bridge";
import type { HotkeyPair } from "../settings/model";
import { tutorialTimings as T } from "./timings";

export const STEPS = ["cinematic", "meet", "tone", "hotkeys", "playground", "ivra", "finale"] as const;
export type Step = (typeof STEPS)[number];
const LOCKED: ReadonlySet<Step> = new Set<Step>(["cinematic", "meet", "tone"]);

/** The step to resume at: the stored one, or the intro when it is not a step. */
export function resolveStep(stored: unknown): Step {
  return typeof stored === "string" && (STEPS as readonly string[]).includes(stored) ? (stored as Step) : "cinematic";
}

export const isLockedStep = (step: Step) => LOCKED.has(step);

export const chordComplete = (pair: HotkeyPair | null | undefined): boolean => Array.isArray(pair) && !!pair[0] && !!pair[1];

export interface Chords {
  dictation: HotkeyPair | null | undefined;
  assistant: HotkeyPair | null | undefined;
  repaste: HotkeyPair | null | undefined;
}

type Call = [string, Record<string, unknown>];

/** The native calls that fence the voice hotkeys for a step while the walkthrough shows. */
export function fenceCalls(step: Step, chords: Chords): Call[] {
  if (isLockedStep(step)) return [["set_tutorial_hotkeys_locked", { locked: true }]];
  return [
    ["set_tutorial_hotkeys_locked", { locked: false }],
    ["init_tutorial_hotkey_slots", { dictation: chordComplete(chords.dictation), assistant: chordComplete(chords.assistant), repaste: chordComplete(chords.repaste) }],
  ];
}

/** The calls that lift every fence: capture off, unlocked, every slot usable. */
export const RELEASE_CALLS: Call[] = [
  ["set_hotkey_capture_mode", { active: false }],
  ["set_tutorial_hotkeys_locked", { locked: false }],
  ["init_tutorial_hotkey_slots", { dictation: true, assistant: true, repaste: true }],
];

export function runCalls(calls: Call[]): void {
  for (const [cmd, args] of calls) invoke(cmd, args).catch((e) => console.error(`[tutorial] ${cmd} failed:`, e));
}

export const PHRASES = ["Preparing introductory walkthrough", "Launching agents", "Just one more moment", "Connecting"] as const;

export type PhrasePhase = "shown" | "exit" | "enter";

/**
 * Runs the intro's phrases: each stays at least its minimum time (checked again every
 * min(recheck, time left)), then leaves, the next enters, and after a short rest its own clock starts.
 * The last one runs its time plus the extra and then reports completion once. Returns the stop function.
 */
export function runPhrases(onPhrase: (index: number, phase: PhrasePhase) => void, onDone: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;
  let doneReported = false;
  const later = (ms: number, fn: () => void) => {
    timer = setTimeout(() => {
      timer = null;
      if (!stopped) fn();
    }, ms);
  };
  const minFor = (i: number) => (T.phraseMinMs[i] ?? 0) + (i === PHRASES.length - 1 ? T.connectingExtraMs : 0);
  const start = (i: number) => {
    const since = Date.now();
    const check = () => {
      const left = minFor(i) - (Date.now() - since);
      if (left > 0) return later(Math.min(T.phraseRecheckMs, left), check);
      if (i === PHRASES.length - 1) {
        if (!doneReported) {
          doneReported = true;
          onDone();
        }
        return;
      }
      onPhrase(i, "exit");
      later(T.phraseExitMs, () => {
        onPhrase(i + 1, "enter");
        later(T.phraseEnterMs, () => {
          onPhrase(i + 1, "shown");
          later(T.phraseRestMs, () => start(i + 1));
        });
      });
    };
    check();
  };
  start(0);
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
  };
}
