import { describe, expect, it, vi } from "vitest";
import {
  TEXT_TOO_LONG,
  WORD_PRESENT,
  addDictionaryEntryTo,
  addPromptTo,
  dictionaryWordKey,
  hydratePrompts,
  mergeDictionaryEntries,
  parseTime24h,
  removeDictionaryEntryFrom,
  splitDueReminders,
  splitPageEntry,
  wellFormedReminders,
  type DictionaryEntry,
  type StoredPrompt,
} from "./quorModel";

process.env.TZ = "Europe/Berlin";
const NOW = new Date(2026, 11, 17, 9, 5).getTime();
const e = (text: string, id = text): DictionaryEntry => ({ id, text });

describe("the assistant's reminder time", () => {
  it.each([
    ["7:30", { hour: 7, minute: 30 }],
    ["07:05", { hour: 7, minute: 5 }],
    ["23:59", { hour: 23, minute: 59 }],
    ["24:00", null],
    ["7:3", null],
    ["07:60", null],
    ["", null],
    [undefined, null],
  ])("%s → %o", (text, want) => expect(parseTime24h(text)).toEqual(want));
});

describe("reminders", () => {
  it("splits due ones into alerts with their overdue time", () => {
    const { open, alerts } = splitDueReminders(
      [
        { id: "a", label: "A", at: NOW - 5000 },
        { id: "b", label: "B", at: NOW + 1 },
        { id: "c", label: "C", at: NOW },
      ],
      NOW,
    );
    expect(open.map((r) => r.id)).toEqual(["b"]);
    expect(alerts).toEqual([
      { id: "a", label: "A", scheduledAt: NOW - 5000, overdueMs: 5000 },
      { id: "c", label: "C", scheduledAt: NOW, overdueMs: 0 },
    ]);
  });

  it("skips records that are not well formed, with a console line", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(wellFormedReminders([{ id: "a", label: "A", at: 1 }, { label: "x", at: 1 }, { id: "b", label: "B", at: NaN }, { id: 3, label: "C", at: 2 }])).toEqual([
      { id: "a", label: "A", at: 1 },
    ]);
    expect(warn).toHaveBeenCalledTimes(3);
    warn.mockRestore();
  });
});

describe("dictionary", () => {
  it("refuses texts over 50 characters: a message for the user, silence for the assistant", () => {
    const long = "x".repeat(51);
    expect(addDictionaryEntryTo([], [], long, "", false)).toMatchObject({ stored: false, events: [{ event: "action-error", payload: { text: TEXT_TOO_LONG } }] });
    expect(addDictionaryEntryTo([], [], "word", long, true)).toMatchObject({ stored: false, events: [] });
    expect(addDictionaryEntryTo([], [], "x".repeat(50), "y".repeat(50), false).stored).toBe(true);
  });

  it("accepts the 500th entry, refuses the 501st, but still upgrades a definition when full", () => {
    const full499 = Array.from({ length: 499 }, (_, i) => e(`w${i}`));
    const r500 = addDictionaryEntryTo(full499, [], "Foo", "", false);
    expect(r500.stored).toBe(true);
    expect(r500.entries).toHaveLength(500);
    expect(addDictionaryEntryTo(r500.entries, [], "bar", "", false).stored).toBe(false);
    const up = addDictionaryEntryTo(r500.entries, [], "foo", "a thing", true);
    expect(up.stored).toBe(true);
    expect(up.entries[499].text).toBe("Foo → a thing");
    expect(up.events).toEqual([{ event: "dictionary-entry-added", payload: { word: "foo", definition: "a thing", updated: true } }]);
    // An entry that has a definition already is not upgraded; the assistant is refused silently.
    expect(addDictionaryEntryTo(up.entries.slice(0, 10).concat([e("foo → baz", "z")]), [], "Foo", "bar", true)).toMatchObject({ stored: false, events: [] });
  });

  it("duplicates and the events of each kind of entry", () => {
    const list = [e("Foo → bar", "1")];
    expect(addDictionaryEntryTo(list, [], " foo ", "", false).events).toEqual([{ event: "action-error", payload: { text: WORD_PRESENT } }]);
    const user = addDictionaryEntryTo(list, ["baz"], "Baz", "q", false);
    expect(user.entries[1].text).toBe("Baz → q");
    expect(user.entries[1].id).toMatch(/^dict-[0-9a-f]{8}$/);
    expect(user.deletedWords).toEqual([]);
    expect(user.events).toEqual([{ event: "metric-feature-use", payload: { key: "dictionary" } }]);
    expect(addDictionaryEntryTo(list, [], "Qux", "", true).events).toEqual([{ event: "dictionary-entry-added", payload: { word: "Qux", definition: "" } }]);
  });

  it("removal records the word key once", () => {
    const r = removeDictionaryEntryFrom([e("Foo → bar", "1"), e("x", "2")], ["foo"], "1");
    expect(r.entries).toEqual([e("x", "2")]);
    expect(r.deletedWords).toEqual(["foo"]);
    expect(removeDictionaryEntryFrom([e("Foo→bar", "1")], [], "1").deletedWords).toEqual(["foo"]);
    expect(removeDictionaryEntryFrom([e("a", "1")], [], "nope").stored).toBe(false);
    expect(dictionaryWordKey("  Foo  →bar")).toBe("foo");
  });

  it.each([
    ["shorter, nothing deleted: current kept", [e("a"), e("b")], [e("a")], [], ["a", "b"]],
    ["shorter, explained by a deletion: incoming without it", [e("a"), e("c")], [e("b")], ["b"], []],
    ["shorter, with an unknown word: current kept", [e("a"), e("c")], [e("z")], ["b"], ["a", "c"]],
    ["same length: incoming without deleted words", [e("a")], [e("Foo → bar")], ["foo"], []],
    ["same length: incoming taken", [e("a")], [e("b")], [], ["b"]],
    ["longer: new words appended", [e("a")], [e("a"), e("b"), e("Foo"), e("")], ["foo"], ["a", "b"]],
    ["longer with nothing new: current kept", [e("a")], [e("A"), e("foo")], ["foo"], ["a"]],
  ])("merge: %s", (_name, current, incoming, deleted, want) => {
    expect(mergeDictionaryEntries(current, incoming, deleted).map((x) => x.text)).toEqual(want);
  });

  it.each([
    ["a:b", "c", { word: "a", definition: "b → c" }],
    ["word", "", { word: "word", definition: "" }],
    ["", "def", { word: "def", definition: "" }],
    ["x → y", "", { word: "x", definition: "y" }],
    [":b", "", { word: ":b", definition: "" }],
  ])("the page's save of %s + %s", (w, d, want) => expect(splitPageEntry(w, d)).toEqual(want));
});

describe("today's prompts", () => {
  const base: StoredPrompt[] = [];
  it("adds, updates by id and ignores blanks", () => {
    expect(addPromptTo(base, "   ", null, NOW)).toBe(base);
    const one = addPromptTo(base, " Hello ", { id: "p1", aiOutput: "Hi", mode: "assistant", createdAt: NOW - 1000 }, NOW);
    expect(one).toEqual([{ id: "p1", text: "Hello", aiOutput: "Hi", mode: "assistant", timeLabel: "9.04 am", createdAt: NOW - 1000 }]);
    const longer = addPromptTo(one, "other", { id: "p1", aiOutput: "Hi there" }, NOW);
    expect(longer).toHaveLength(1);
    expect(longer[0]).toMatchObject({ text: "Hello", aiOutput: "Hi there", createdAt: NOW - 1000 });
    expect(addPromptTo(longer, "x", { id: "p1", aiOutput: "Hey" }, NOW)).toBe(longer);
    expect(addPromptTo(longer, "x", { id: "p1", mode: "dictation" }, NOW)[0].mode).toBe("dictation");
  });

  it.each([
    ["0", 0],
    ["negative", -1],
    ["missing", undefined],
  ])("a createdAt that is %s is stamped with the time of arrival", (_n, createdAt) => {
    expect(addPromptTo([], "t", { createdAt }, NOW)[0].createdAt).toBe(NOW);
  });

  it("a string payload always adds a new entry; a number is the audio length", () => {
    const a = addPromptTo([], "same", null, NOW);
    const b = addPromptTo(a, "same", null, NOW);
    expect(b).toHaveLength(2);
    expect(b[0].id).toMatch(/^prompt-[0-9a-f]{8}$/);
    expect(b[0].id).not.toBe(b[1].id);
    expect(addPromptTo([], "t", 4.5, NOW)[0].audioDurationSecs).toBe(4.5);
  });

  it("hydration normalises, collapses by key with the longer answer and sorts newest first", () => {
    const out = hydratePrompts(
      [{ id: "a", text: "A", aiOutput: "short", createdAt: 100, timeLabel: "x" }],
      [
        { id: "a", text: "A", aiOutput: "much longer", createdAt: 100 },
        { id: "", text: "B", at: 300, mode: "other" },
        { id: "", text: "b", createdAt: 300 },
        { text: "  " },
        { id: "c", text: "C", createdAt: 200 },
      ],
      NOW,
    );
    expect(out.map((p) => [p.id, p.text, p.aiOutput ?? null, p.createdAt])).toEqual([
      ["", "B", null, 300],
      ["c", "C", null, 200],
      ["a", "A", "much longer", 100],
    ]);
    expect(out[0].mode).toBeUndefined();
  });
});
