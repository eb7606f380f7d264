import { describe, expect, it } from "vitest";
import { initialVoiceState, pulseCondition, voiceReducer, type VoiceState } from "./voiceState";

function run(events: [string, unknown?][], from: VoiceState = initialVoiceState): VoiceState {
  return events.reduce((s, [e, p]) => voiceReducer(s, e, p), from);
}

describe("overlay voice state", () => {
  it("follows a dictation turn from recording to processing to idle", () => {
    let s = run([["hotkey-down"]]);
    expect(s).toMatchObject({ isRecording: true, isProcessing: false });
    s = run([["processing-mode", "dictation"], ["recording-released"], ["processing-start"]], s);
    expect(s).toMatchObject({ isRecording: false, isProcessing: true, processingActive: true, mode: "dictation" });
    s = run([["processing-end"]], s);
    expect(s).toMatchObject({ isRecording: false, isProcessing: false, mode: null, turnEnded: true });
  });

  it("ignores a late processing-start or processing-mode after the turn ended", () => {
    const s = run([["hotkey-down"], ["recording-released"], ["processing-end"], ["processing-start"], ["processing-mode", "assistant"]]);
    expect(s).toMatchObject({ isProcessing: false, mode: null, turnEnded: true });
    // The next turn clears the flag.
    expect(run([["recording-released"], ["processing-start"]], s)).toMatchObject({ isProcessing: true, mode: "transcribing" });
  });

  it.each([
    [[["processing-mode", "assistant"], ["processing-mode", "transcribing"]], "assistant"],
    [[["processing-mode", "dictation"], ["processing-start"]], "dictation"],
    [[["processing-mode", "transcribing"], ["processing-mode", "assistant"]], "assistant"],
    [[["processing-mode", "shouting"]], null],
  ] as [[string, unknown?][], string | null][])("keeps the mode right: %j", (events, mode) => {
    expect(run([["hotkey-down"], ...events]).mode).toBe(mode);
  });

  it("does not show recording while a turn is processing or an update runs", () => {
    const processing = run([["hotkey-down"], ["recording-released"]]);
    expect(voiceReducer(processing, "hotkey-down", null)).toBe(processing);
    const updating = run([["update-flow-active", { active: true }]]);
    expect(updating.updateBlocked).toBe(true);
    expect(voiceReducer(updating, "hotkey-down", null).isRecording).toBe(false);
    expect(run([["startup-update-complete"]], updating).updateBlocked).toBe(false);
    expect(run([["startup-update-phase", { phase: "downloading" }]]).updateBlocked).toBe(true);
    expect(run([["startup-update-phase", { phase: "checking" }]]).updateBlocked).toBe(false);
  });

  it("ends the turn on answers, but not on a blank delta", () => {
    const processing = run([["hotkey-down"], ["recording-released"]]);
    expect(voiceReducer(processing, "ai-answer-delta", { fullSoFar: "  " })).toBe(processing);
    expect(voiceReducer(processing, "ai-answer-delta", { fullSoFar: "Hi" }).isProcessing).toBe(false);
    for (const e of ["ai-answer", "ai-answer-start", "ai-answer-complete", "action-error", "recording-aborted", "voice-turn-ready"]) {
      expect(voiceReducer(processing, e, {}).isProcessing).toBe(false);
    }
  });

  it("pulses only while processing an assistant or transcribing turn", () => {
    const s = run([["hotkey-down"], ["recording-released"], ["processing-start"]]);
    expect(pulseCondition(s)).toBe(true);
    expect(pulseCondition(run([["processing-mode", "dictation"]], s))).toBe(false);
    expect(pulseCondition(run([["hotkey-down"]]))).toBe(false);
  });
});
