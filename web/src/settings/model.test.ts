import { describe, expect, it } from "vitest";
import { SPEECH_LANGUAGES, chordText, isValidChord, keyName, mergeHydration, normalizeSettings, speechLanguageLabel, freshDefaults } from "./model";

describe("normalizeSettings", () => {
  it.each([
    ["old tone names", { dictationalTone: { messaging: "Balanced" } }, { dictationalTone: { messaging: "Casual", workApps: "Formal", email: "Formal" } }],
    ["unknown tones", { dictationalTone: { messaging: "Very Informal", workApps: "Strict", email: "Loud" } }, { dictationalTone: { messaging: "Informal", workApps: "Formal", email: "Casual" } }],
    ["any Enhanced wins", { voiceProcessing: "Enhanced", processor: "Standard" }, { processor: "Enhanced", voiceProcessing: "Enhanced", centralProcessing: "Enhanced" }],
    ["switches only true when true", { indexScratchpad: "yes", indexRecentInteractions: true }, { indexScratchpad: false, indexRecentInteractions: true }],
    ["holdToRecord only false when false", { holdToRecord: 0 }, { holdToRecord: true }],
    ["missing keys take defaults", {}, { repasteHotkey: ["Alt", "5"], speechLanguage: "auto", contextSummarizationThreshold: 80 }],
  ])("%s", (_n, stored, want) => expect(normalizeSettings(stored)).toMatchObject(want));
});

it("hydration merges tones, processor, hotkeys (null included) and typed tutorial fields", () => {
  const merged = mergeHydration(freshDefaults(), { dictationalTone: { email: "Casual" }, processor: "Enhanced", assistantHotkey: null, tutorialCompleted: "yes", tutorialStep: "done" });
  expect(merged.dictationalTone).toEqual({ messaging: "Informal", workApps: "Formal", email: "Casual" });
  expect([merged.processor, merged.voiceProcessing, merged.centralProcessing]).toEqual(["Enhanced", "Enhanced", "Enhanced"]);
  expect(merged.assistantHotkey).toBeNull();
  expect(merged.dictationHotkey).toEqual(["Ctrl", "Space"]);
  expect(merged).not.toHaveProperty("tutorialCompleted");
  expect(merged.tutorialStep).toBe("done");
});

describe("recording dialog keys", () => {
  it.each([
    [" ", "Space"], ["Control", "Ctrl"], ["OS", "Meta"], ["ArrowUp", "Up"], ["ArrowDown", "Down"], ["ArrowLeft", "Left"],
    ["ArrowRight", "Right"], ["Escape", "Esc"], ["a", "A"], ["5", "5"], ["Shift", "Shift"], ["F5", "F5"],
  ])("%j -> %s", (key, name) => expect(keyName(key)).toBe(name));
  it.each([
    ["Shift", "A", true], ["A", "Shift", false], ["Ctrl", null, false], ["Meta", "Space", true], [null, null, false],
  ])("%s + %s valid: %s", (a, b, ok) => expect(isValidChord(a, b)).toBe(ok));
  it("chord text", () => {
    expect(chordText(["Alt", "V"])).toBe("Alt + V");
    expect(chordText(null)).toBe("Not set");
  });
});

describe("speech languages", () => {
  it("46 entries, Auto first", () => {
    expect(SPEECH_LANGUAGES).toHaveLength(46);
    expect(SPEECH_LANGUAGES[0]).toEqual({ code: "auto", label: "Auto" });
    expect(SPEECH_LANGUAGES.at(-1)).toEqual({ code: "pa", label: "ਪੰਜਾਬੀ" });
  });
  it.each([
    ["pt_BR", "Português"], ["en-US", "English"], [" fr ", "Français"], ["AUTO", "Auto"], ["", "Auto"], [undefined, "Auto"], ["xx", "Auto"], ["zh", "中文"],
  ])("%j shows %s", (v, label) => expect(speechLanguageLabel(v)).toBe(label));
});
