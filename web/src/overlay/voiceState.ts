// The voice state of the overlay, driven by the turn events of the native side.

export type VoiceMode = "dictation" | "assistant" | "transcribing" | null;

export interface VoiceState {
  isRecording: boolean;
  isProcessing: boolean;
  mode: VoiceMode;
  updateBlocked: boolean;
  /** The last turn has ended: late processing events are ignored. */
  turnEnded: boolean;
  /** A turn is between release and end. */
  processingActive: boolean;
}

export const initialVoiceState: VoiceState = {
  isRecording: false,
  isProcessing: false,
  mode: null,
  updateBlocked: false,
  turnEnded: false,
  processingActive: false,
};

function reset(s: VoiceState): VoiceState {
  return { ...s, turnEnded: true, processingActive: false, isProcessing: false, isRecording: false, mode: null };
}

function isBlank(v: unknown): boolean {
  return typeof v !== "string" || v.trim() === "";
}

/** The events that change the voice state. */
export const VOICE_EVENTS = [
  "hotkey-down",
  "recording-released",
  "processing-start",
  "processing-mode",
  "processing-end",
  "recording-aborted",
  "voice-turn-ready",
  "ai-answer",
  "ai-answer-complete",
  "action-error",
  "ai-answer-start",
  "ai-answer-delta",
  "update-flow-active",
  "startup-update-phase",
  "startup-update-complete",
  "startup-update-aborted",
] as const;

/** The state after one event. Returns the same object when nothing changes. */
export function voiceReducer(s: VoiceState, event: string, payload: unknown): VoiceState {
  const obj = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
  switch (event) {
    case "hotkey-down":
      if (s.updateBlocked || s.processingActive) return s;
      return { ...s, turnEnded: false, isRecording: true, isProcessing: false };
    case "recording-released":
      return { ...s, turnEnded: false, isRecording: false, processingActive: true, isProcessing: true };
    case "processing-start":
      if (s.turnEnded) return s;
      return {
        ...s,
        processingActive: true,
        isRecording: false,
        isProcessing: true,
        mode: s.mode === "dictation" || s.mode === "assistant" ? s.mode : "transcribing",
      };
    case "processing-mode": {
      if (s.turnEnded) return s;
      const m = typeof payload === "string" ? payload : undefined;
      if (m === "assistant" || m === "dictation") return { ...s, mode: m };
      if (m === "transcribing" && s.mode !== "dictation" && s.mode !== "assistant") return { ...s, mode: m };
      return s;
    }
    case "processing-end":
    case "recording-aborted":
    case "voice-turn-ready":
    case "ai-answer":
    case "ai-answer-complete":
    case "action-error":
    case "ai-answer-start":
      return reset(s);
    case "ai-answer-delta":
      return isBlank(obj.fullSoFar) ? s : reset(s);
    case "update-flow-active": {
      const active = obj.active === true;
      const next = { ...s, updateBlocked: active };
      return active ? reset(next) : next;
    }
    case "startup-update-phase": {
      const phase = obj.phase;
      if (phase === "preparing" || phase === "downloading" || phase === "installing") {
        return reset({ ...s, updateBlocked: true });
      }
      return s;
    }
    case "startup-update-complete":
    case "startup-update-aborted":
      return { ...s, updateBlocked: false };
    default:
      return s;
  }
}

/** Whether the processing pulse may show (after its delay). */
export function pulseCondition(s: VoiceState): boolean {
  return s.isProcessing && !s.isRecording && !s.updateBlocked && (s.mode === "assistant" || s.mode === "transcribing");
}

export const MODE_COLORS: Record<string, { comet: string; glow: string }> = {
  assistant: {
    comet: "conic-gradient(from 0deg, transparent 80%, rgba(168,85,247,0.22) 100%)",
    glow: "rgba(168,85,247,0.09)",
  },
  dictation: {
    comet: "conic-gradient(from 0deg, transparent 80%, rgba(59,130,246,0.22) 100%)",
    glow: "rgba(59,130,246,0.09)",
  },
  transcribing: {
    comet: "conic-gradient(from 0deg, transparent 80%, rgba(255,255,255,0.16) 100%)",
    glow: "rgba(255,255,255,0.08)",
  },
  none: { comet: "transparent", glow: "transparent" },
};

export function modeColors(mode: VoiceMode) {
  return MODE_COLORS[mode ?? "none"];
}
