import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../backend/client", () => ({ backendClient: {}, whenServerStatusKnown: () => Promise.resolve() }));
vi.mock("../backend/serverStatus", async (orig) => {
  const real = await orig<typeof import("../backend/serverStatus")>();
  return { ...real, triggerMandatoryUpdateFlow: vi.fn(async () => {}) };
});

import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import * as sync from "./sync";
import type { Bucket, PromptEntry } from "./sync";
import { resetServerStatusForTests } from "../backend/serverStatus";

const U = "user-1";
const prompt = (id: string, createdAt: number, aiOutput = "answer", text = `question ${id}`): PromptEntry => ({ id, text, aiOutput, createdAt });
const bucket = (over: Partial<Bucket> = {}): Bucket => ({ scratchpadText: "", reminders: [], dictionaryEntries: [], todayPrompts: [], metrics: {}, ...over });

describe("mergePrompts", () => {
  it.each([
    ["b's copy wins with equal answers", [{ ...prompt("x", 1), aiOutput: "aa" }], [{ ...prompt("x", 1), aiOutput: "bb" }], ["bb"]],
    ["the longer answer wins", [{ ...prompt("x", 1), aiOutput: "longer" }], [{ ...prompt("x", 1), aiOutput: "s" }], ["longer"]],
    ["blank texts are dropped", [{ ...prompt("x", 1), text: "  " }], [], []],
    ["no id: matched by time and text", [{ text: " Hi ", createdAt: 5, aiOutput: "a" }], [{ text: "hi", createdAt: 5, aiOutput: "" }], ["a"]],
  ])("%s", (_n, a, b, outputs) => {
    expect(sync.mergePrompts(a, b).map((p) => p.aiOutput)).toEqual(outputs);
  });
  it("keeps every entry, newest first", () => {
    expect(sync.mergePrompts([prompt("a", 1), prompt("c", 3)], [prompt("b", 2), prompt("a", 1)]).map((p) => p.id)).toEqual(["c", "b", "a"]);
  });
});

describe("selectPromptReports", () => {
  const now = 1_000_000;
  it.each([
    ["a good entry", prompt("ok-1", now), true],
    ["an id with a space", prompt("bad id", now), false],
    ["an id already reported", prompt("done", now), false],
    ["a blank answer", prompt("e", now, "  "), false],
    ["a text over 64 000", { ...prompt("long", now), text: "x".repeat(64_001) }, false],
    ["an answer over 128 000", prompt("long2", now, "x".repeat(128_001)), false],
    ["five minutes ahead", prompt("f1", now + 300_000), true],
    ["more than five minutes ahead", prompt("f2", now + 300_001), false],
    ["createdAt 0", prompt("z", 0), false],
  ])("%s", (_n, entry, kept) => {
    expect(sync.selectPromptReports([entry], new Set(["done"]), now).length).toBe(kept ? 1 : 0);
  });
  it("at most 100 per push, mode defaults to assistant", () => {
    const list = Array.from({ length: 150 }, (_, i) => prompt(`p${i}`, now - i));
    const out = sync.selectPromptReports(list, new Set(), now);
    expect(out).toHaveLength(100);
    expect(out[0]).toEqual({ id: "p0", text: "question p0", aiOutput: "answer", mode: "assistant", createdAt: now });
  });
});

describe("isBucketEmpty", () => {
  it.each([
    [bucket(), true],
    [bucket({ scratchpadText: "  " }), true],
    [bucket({ settings: { a: 1 }, timersState: { timers: [{ id: "t", totalMs: 1, remainingMs: 1, startedAt: null, status: "paused" }], stopwatch: { elapsedMs: 5, startedAt: null, running: false } } }), true],
    [bucket({ scratchpadText: "x" }), false],
    [bucket({ reminders: [{}] }), false],
    [bucket({ metrics: { wordsByDay: { d: 0 } } }), true],
    [bucket({ metrics: { wordsByDay: { d: 3 } } }), false],
    [bucket({ metrics: { featureUsage: { dictionary: 1 } } }), false],
    [bucket({ metrics: { heatmap: { k: 0 } } }), false],
  ])("%#", (b, empty) => expect(sync.isBucketEmpty(b)).toBe(empty));
});

it("the fingerprint ignores a running timer's start time and the stopwatch's running state", () => {
  const timers = (startedAt: number, remainingMs: number, running: boolean) =>
    bucket({ timersState: { timers: [{ id: "t", totalMs: 10, remainingMs, startedAt, status: "running" }], stopwatch: { elapsedMs: 1, startedAt: null, running } } });
  expect(sync.bucketFingerprint(timers(1, 5, false))).toBe(sync.bucketFingerprint(timers(2, 5, true)));
  expect(sync.bucketFingerprint(timers(1, 5, false))).not.toBe(sync.bucketFingerprint(timers(1, 4, false)));
});

// ---- session start, flush and retry ----
interface World {
  local: Record<string, unknown> | null;
  cloud: { bucket: Record<string, unknown>; updated_at: string } | null;
  online: boolean;
  versionError: unknown;
  pushStatus: number;
  pushes: Record<string, unknown>[];
}
let fake: FakeBridge;
let world: World;

beforeEach(() => {
  resetServerStatusForTests();
  sync.resetSyncForTests();
  window.__TALVENOR_BACKEND__ = { url: "http://backend.test", anonKey: "anon" };
  world = { local: null, cloud: null, online: true, versionError: null, pushStatus: 200, pushes: [] };
  fake = installFakeBridge({
    load_local_backup: () => world.local,
    save_local_backup: (a) => void (world.local = a.bucket as Record<string, unknown>),
    network_online: () => world.online,
  });
  sync.syncDeps.readUserData = async () => ({ data: world.cloud, error: null }) as never;
  sync.syncDeps.readUserMetrics = async () => ({ data: null, error: { code: "PGRST116", message: "none" } }) as never;
  sync.syncDeps.assertVersion = async () => ({ error: world.versionError }) as never;
  sync.syncDeps.session = async () => ({ userId: U, accessToken: "token" });
  sync.syncDeps.post = async (_url, init) => {
    world.pushes.push(JSON.parse(String(init.body)));
    return new Response(JSON.stringify({ ok: true, corrected: false, bucket: { todayPrompts: [] } }), { status: world.pushStatus });
  };
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeBridge();
  delete window.__TALVENOR_BACKEND__;
});

const local = (updatedAt: number, cloudSyncedAt: number | undefined, b: Partial<Bucket>) => ({ userId: U, updatedAt, cloudSyncedAt, bucket: bucket(b) });
const cloud = (updatedAt: number, b: Partial<Bucket>) => ({ bucket: { ...bucket(b), updatedAt }, updated_at: new Date(updatedAt).toISOString() });

describe("onSessionStart", () => {
  it.each([
    {
      name: "1: local newer and synced after the cloud: local kept, prompts merged, pushed",
      L: local(300, 200, { scratchpadText: "local", todayPrompts: [prompt("l", 1)] }),
      C: cloud(200, { scratchpadText: "cloud", todayPrompts: [prompt("c", 2)] }),
      text: "local", prompts: ["c", "l"], pushed: true, cloudStamp: 300,
    },
    {
      name: "2: local newer but synced before the cloud: cloud wins, local-only prompts kept",
      L: local(300, 100, { scratchpadText: "local", todayPrompts: [prompt("l", 1)] }),
      C: cloud(200, { scratchpadText: "cloud", todayPrompts: [prompt("c", 2)] }),
      text: "cloud", prompts: ["c", "l"], pushed: false, cloudStamp: 200,
    },
    {
      name: "3: equal stamps: local with merged prompts, no push",
      L: local(200, 200, { scratchpadText: "local", todayPrompts: [prompt("l", 1)] }),
      C: cloud(200, { scratchpadText: "cloud", todayPrompts: [prompt("c", 2)] }),
      text: "local", prompts: ["c", "l"], pushed: false, cloudStamp: 200,
    },
    {
      name: "4: cloud newer: cloud with merged prompts, saved locally",
      L: local(100, 100, { scratchpadText: "local", todayPrompts: [prompt("l", 1)] }),
      C: cloud(200, { scratchpadText: "cloud" }),
      text: "cloud", prompts: ["l"], pushed: false, cloudStamp: 200,
    },
    { name: "5: neither", L: null, C: null, text: null, prompts: [], pushed: false, cloudStamp: 0 },
    {
      name: "offline with a local backup: local applied, no cloud read",
      L: local(300, 0, { scratchpadText: "local" }), C: cloud(900, { scratchpadText: "cloud" }), online: false,
      text: "local", prompts: [], pushed: false, cloudStamp: 0,
    },
    {
      name: "version refused: local only, the cloud copy unread",
      L: local(300, 0, { scratchpadText: "local" }), C: cloud(900, { scratchpadText: "cloud" }), versionError: { code: "P0001", message: "APP_VERSION_OUTDATED" },
      text: "local", prompts: [], pushed: true, cloudStamp: 300,
    },
  ])("$name", async (c) => {
    world.local = c.L as never;
    world.cloud = c.C;
    world.online = c.online ?? true;
    world.versionError = c.versionError ?? null;
    const hydrated: Bucket[] = [];
    sync.setHydrateCallback((b, o) => !o && hydrated.push(b));
    const got = await sync.onSessionStart(U);
    expect(got?.scratchpadText ?? null).toBe(c.text);
    expect((got?.todayPrompts ?? []).map((p) => p.id)).toEqual(c.prompts);
    expect(world.pushes.length > 0).toBe(c.pushed);
    const st = sync.syncStateForTests();
    expect(st.lastCloudSyncedAt).toBe(c.cloudStamp);
    expect(st.hydrated).toBe(c.text !== null);
    expect(hydrated).toHaveLength(c.text === null ? 0 : 1);
    if (c.text === "cloud") expect((world.local as { bucket: Bucket }).bucket.scratchpadText).toBe("cloud");
  });

  it("ignores a local backup of another user", async () => {
    world.local = { ...local(300, 0, { scratchpadText: "theirs" }), userId: "someone-else" };
    expect(await sync.onSessionStart(U)).toBeNull();
  });
});

describe("changes, flush and retry", () => {
  it("an empty bucket is ignored before hydration and never replaces a non-empty backup", async () => {
    await sync.onSessionStart(U);
    sync.notifyChange(bucket());
    await sync.flush();
    expect(fake.named("save_local_backup")).toHaveLength(0);

    world.local = local(100, 100, { scratchpadText: "keep me" });
    world.cloud = cloud(100, { scratchpadText: "keep me" });
    await sync.onSessionStart(U);
    sync.notifyChange(bucket(), { immediate: true });
    await sync.flush();
    expect((world.local as { bucket: Bucket }).bucket.scratchpadText).toBe("keep me");
    expect(world.pushes).toHaveLength(0);
  });

  it.each([
    { name: "the same pad text, built anew", first: { scratchpadText: "ab".repeat(3000) }, then: { scratchpadText: "a" + "ba".repeat(2999) + "b" }, change: false },
    { name: "a pad text of the same length, one letter apart", first: { scratchpadText: "ab".repeat(3000) }, then: { scratchpadText: "ab".repeat(2999) + "ac" }, change: true },
    { name: "a longer pad text", first: { scratchpadText: "ab" }, then: { scratchpadText: "abc" }, change: true },
    { name: "the same text, a reminder added", first: { scratchpadText: "ab" }, then: { scratchpadText: "ab", reminders: [{ id: "r", label: "Call", at: 5 }] }, change: true },
    { name: "no pad text, then an empty one", first: { scratchpadText: null as unknown as string, reminders: [{ id: "r" }] }, then: { scratchpadText: "", reminders: [{ id: "r" }] }, change: true },
    { name: "no pad text twice", first: { scratchpadText: null as unknown as string, reminders: [{ id: "r" }] }, then: { scratchpadText: null as unknown as string, reminders: [{ id: "r" }] }, change: false },
  ])("a change is what tells two buckets apart: $name", async ({ first, then, change }) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    world.local = local(100, 100, { scratchpadText: "start" });
    world.cloud = cloud(100, { scratchpadText: "start" });
    await sync.onSessionStart(U);
    sync.notifyChange(bucket(first));
    const stamp = sync.syncStateForTests().localUpdatedAt;
    await vi.advanceTimersByTimeAsync(1_000);
    sync.notifyChange(bucket(then));
    expect(sync.syncStateForTests().localUpdatedAt > stamp).toBe(change);
    expect(sync.bucketFingerprint(bucket(first)) !== sync.bucketFingerprint(bucket(then))).toBe(change);
  });

  it("pushes 10 s after the last change, retries every 30 s after a failure", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    world.local = local(100, 100, { scratchpadText: "a" });
    world.cloud = cloud(100, { scratchpadText: "a" });
    await sync.onSessionStart(U);
    world.pushStatus = 500;
    sync.notifyChange(bucket({ scratchpadText: "b" }));
    await vi.advanceTimersByTimeAsync(9_999);
    expect(world.pushes).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(world.pushes).toHaveLength(1);
    world.pushStatus = 200;
    await vi.advanceTimersByTimeAsync(29_999);
    expect(world.pushes).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(world.pushes).toHaveLength(2);
    const body = world.pushes[1] as { bucket: Record<string, unknown>; updatedAt: number };
    expect(body.bucket.scratchpadText).toBe("b");
    expect(body.bucket).not.toHaveProperty("todayPrompts");
    expect(sync.syncStateForTests().flushPending).toBe(false);
    expect((world.local as { cloudSyncedAt: number }).cloudSyncedAt).toBe(body.updatedAt);
  });

  it("a corrected reply replaces the dictionary and settings; an uncorrected one only adds prompts", async () => {
    world.local = local(100, 100, { scratchpadText: "a", dictionaryEntries: [{ w: 1 }] });
    world.cloud = cloud(100, { scratchpadText: "a" });
    const seen: Bucket[] = [];
    sync.setHydrateCallback((b, o) => o?.syncCorrection && seen.push(b));
    await sync.onSessionStart(U);
    for (const corrected of [false, true]) {
      sync.syncDeps.post = async () =>
        new Response(JSON.stringify({ corrected, bucket: { todayPrompts: [prompt("srv", 5)], dictionaryEntries: [{ w: 2 }], settings: { s: 1 } } }));
      sync.notifyChange(bucket({ scratchpadText: `c${corrected}`, dictionaryEntries: [{ w: 1 }] }), { immediate: true });
      await vi.waitFor(() => expect(seen.length).toBe(corrected ? 2 : 1));
    }
    expect(seen[0].dictionaryEntries).toEqual([{ w: 1 }]);
    expect(seen[0].todayPrompts.map((p) => p.id)).toEqual(["srv"]);
    expect(seen[1].dictionaryEntries).toEqual([{ w: 2 }]);
    expect(seen[1].settings).toEqual({ s: 1 });
  });

  it("the pre-update push carries its header and a session end stops later writes", async () => {
    world.local = local(100, 100, { scratchpadText: "a" });
    let headers: Record<string, string> = {};
    sync.syncDeps.post = async (_u, init) => {
      headers = init.headers as Record<string, string>;
      return new Response("{}");
    };
    await sync.onSessionStart(U);
    await sync.flushForMandatoryUpdate();
    expect(headers["x-talvenor-pre-update-flush"]).toBe("1");
    sync.onSessionEnd();
    const before = fake.named("save_local_backup").length;
    sync.notifyChange(bucket({ scratchpadText: "late" }), { immediate: true });
    await sync.flush();
    expect(fake.named("save_local_backup").length).toBe(before);
  });
});

describe("a user new everywhere", () => {
  const firstRecord = { micDeviceId: "mic-1", launchOnStartup: true, tutorialCompleted: false };

  it("the first bucket with the settings record becomes the user's: saved and pushed at once", async () => {
    expect(await sync.onSessionStart(U)).toBeNull();
    expect(sync.syncStateForTests()).toMatchObject({ hydrated: false, awaitingFirstRecord: true });
    sync.notifyChange(bucket({ settings: firstRecord }));
    await vi.waitFor(() => expect(world.pushes).toHaveLength(1));
    expect((world.pushes[0] as { bucket: Bucket }).bucket.settings).toEqual(firstRecord);
    await vi.waitFor(() => expect((world.local as { cloudSyncedAt: number } | null)?.cloudSyncedAt).toBeGreaterThan(0));
    expect((world.local as { userId: string; bucket: Bucket }).bucket.settings).toEqual(firstRecord);
    expect(sync.syncStateForTests()).toMatchObject({ hydrated: true, awaitingFirstRecord: false });

    // Later changes go the ordinary way.
    sync.notifyChange(bucket({ settings: { ...firstRecord, micDeviceId: "mic-2" } }), { immediate: true });
    await vi.waitFor(() => expect(world.pushes).toHaveLength(2));
  });

  it.each([
    ["offline", () => void (world.online = false)],
    ["the cloud read failing", () => void (sync.syncDeps.readUserData = async () => ({ data: null, error: { code: "500", message: "down" } }) as never)],
    ["the cloud read timing out", () => void (sync.syncDeps.readUserData = () => new Promise(() => {}))],
    ["the version refused", () => void (world.versionError = { code: "P0001", message: "APP_VERSION_OUTDATED" })],
  ])("not when the cloud could not be read (%s): the settings alone are never pushed", async (_n, arrange) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    arrange();
    const started = sync.onSessionStart(U);
    await vi.advanceTimersByTimeAsync(sync.syncTimings.cloudTimeoutMs);
    expect(await started).toBeNull();
    sync.notifyChange(bucket({ settings: firstRecord }), { immediate: true });
    await vi.advanceTimersByTimeAsync(sync.syncTimings.flushDelayMs);
    expect(sync.syncStateForTests()).toMatchObject({ hydrated: false, awaitingFirstRecord: false });
    expect(world.pushes).toHaveLength(0);
    expect(fake.named("save_local_backup")).toHaveLength(0);
  });

  it("a bucket without settings is still ignored while waiting for the first record", async () => {
    await sync.onSessionStart(U);
    sync.notifyChange(bucket(), { immediate: true });
    await sync.flush();
    expect(world.pushes).toHaveLength(0);
    expect(sync.syncStateForTests().awaitingFirstRecord).toBe(true);
  });
});
