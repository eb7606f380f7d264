// Local backup and cloud sync of the signed-in user's working data. One in-memory copy (the
// bucket) is kept in step with the local backup file and the backend's per-user tables.
import { invoke } from "../native/bridge";
import { backendClient, whenServerStatusKnown } from "../backend/client";
import { backendSettings } from "../backend/config";
import { backendFetch, checkMandatoryUpdateError, isConnectionPurgedError } from "../backend/backendFetch";
import { isServerDown, isServerDownError, subscribeServerDown, responseRequiresMandatoryUpdate } from "../backend/serverStatus";

type Rec = Record<string, unknown>;
const isObj = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);

export interface PromptEntry {
  id?: string;
  text?: string;
  aiOutput?: string;
  mode?: string;
  createdAt?: number;
  [k: string]: unknown;
}
export interface TimerRecord {
  id: string;
  totalMs: number;
  remainingMs: number;
  startedAt: number | null;
  status: string;
}
export interface TimersState {
  timers: TimerRecord[];
  stopwatch: { elapsedMs: number; startedAt: number | null; running: boolean };
}
export interface Bucket {
  scratchpadText: string;
  reminders: unknown[];
  dictionaryEntries: unknown[];
  todayPrompts: PromptEntry[];
  timersState?: TimersState;
  metrics?: Rec;
  settings?: Rec;
  updatedAt?: number;
  [k: string]: unknown;
}
export interface LocalBackup {
  userId: string;
  bucket: Bucket;
  updatedAt: number;
  cloudSyncedAt?: number;
}
export interface HydrateOptions {
  includeTimers?: boolean;
  syncCorrection?: boolean;
}

export const syncTimings = { flushDelayMs: 10_000, retryDelayMs: 30_000, cloudTimeoutMs: 8_000 };

export const REPORT_LIMITS = { perPush: 100, textMax: 64_000, aiOutputMax: 128_000, futureMs: 300_000 };
const REPORT_ID = /^[a-zA-Z0-9_.:-]{1,160}$/;

// Backend access, replaceable in tests.
export const syncDeps = {
  now: () => Date.now(),
  browserOnline: () => typeof navigator === "undefined" || navigator.onLine !== false,
  readUserData: async (user: string) => backendClient.from("user_data").select("bucket, updated_at").eq("user_id", user).maybeSingle(),
  readUserMetrics: async (user: string) => backendClient.from("user_metrics").select("metrics").eq("user_id", user).single(),
  assertVersion: async () => backendClient.rpc("assert_client_app_version"),
  session: async (): Promise<{ userId: string | null; accessToken: string | null }> => {
    const { data } = await backendClient.auth.getSession();
    return { userId: data.session?.user?.id ?? null, accessToken: data.session?.access_token ?? null };
  },
  post: (url: string, init: RequestInit) => backendFetch(url, init),
};

// ---- pure helpers ----
export async function withTimeout<T>(p: Promise<T>, limit = syncTimings.cloudTimeoutMs): Promise<T | undefined> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limitHit = new Promise<undefined>((r) => {
    timer = setTimeout(() => r(undefined), limit);
  });
  try {
    return await Promise.race([p, limitHit]);
  } catch (e) {
    if (isConnectionPurgedError(e)) throw e;
    return undefined;
  } finally {
    clearTimeout(timer);
  }
}

const outLen = (e: PromptEntry) => (typeof e.aiOutput === "string" ? e.aiOutput.length : 0);
const created = (e: PromptEntry) => (typeof e.createdAt === "number" ? e.createdAt : 0);

function promptKey(e: PromptEntry): string {
  const id = typeof e.id === "string" ? e.id.trim() : "";
  if (id) return `id:${id}`;
  return `ts:${created(e)}:${String(e.text ?? "").trim().toLowerCase()}`;
}

/** One list of prompt entries: b's entries first, the longer answer wins, newest first. */
export function mergePrompts(a: PromptEntry[] | null | undefined, b: PromptEntry[] | null | undefined): PromptEntry[] {
  const kept = new Map<string, PromptEntry>();
  for (const e of [...(b ?? []), ...(a ?? [])]) {
    if (!isObj(e) || typeof e.text !== "string" || !e.text.trim()) continue;
    const k = promptKey(e);
    const have = kept.get(k);
    if (!have || outLen(e) > outLen(have)) kept.set(k, e);
  }
  return [...kept.values()].sort((x, y) => created(y) - created(x));
}

export function selectPromptReports(prompts: PromptEntry[] | null | undefined, reported: ReadonlySet<string>, now = syncDeps.now()) {
  const out: { id: string; text: string; aiOutput: string; mode: string; createdAt: number }[] = [];
  for (const e of prompts ?? []) {
    if (out.length >= REPORT_LIMITS.perPush) break;
    if (!isObj(e) || typeof e.id !== "string" || !REPORT_ID.test(e.id) || reported.has(e.id)) continue;
    if (typeof e.text !== "string" || !e.text.trim() || e.text.length > REPORT_LIMITS.textMax) continue;
    if (typeof e.aiOutput !== "string" || !e.aiOutput.trim() || e.aiOutput.length > REPORT_LIMITS.aiOutputMax) continue;
    const c = e.createdAt;
    if (typeof c !== "number" || !Number.isSafeInteger(c) || c <= 0 || c > now + REPORT_LIMITS.futureMs) continue;
    out.push({ id: e.id, text: e.text, aiOutput: e.aiOutput, mode: typeof e.mode === "string" && e.mode ? e.mode : "assistant", createdAt: c });
  }
  return out;
}

const positive = (v: unknown) => typeof v === "number" && v > 0;

export function isBucketEmpty(b: Bucket | null | undefined): boolean {
  if (!b) return true;
  if (String(b.scratchpadText ?? "").trim()) return false;
  for (const list of [b.reminders, b.dictionaryEntries, b.todayPrompts]) if (Array.isArray(list) && list.length > 0) return false;
  const m = isObj(b.metrics) ? b.metrics : {};
  if (positive(m.totalInteractions) || positive(m.todayWordCount)) return false;
  if (isObj(m.wordsByDay) && Object.values(m.wordsByDay).some(positive)) return false;
  const f = isObj(m.featureUsage) ? m.featureUsage : {};
  if (positive(f.assistant) || positive(f.dictation) || positive(f.dictionary)) return false;
  if (isObj(m.heatmap) && Object.keys(m.heatmap).length > 0) return false;
  return true;
}

export function bucketFingerprint(b: Bucket): string {
  return JSON.stringify({ s: b.scratchpadText, ...fingerprintFields(b) });
}

const fingerprintFields = (b: Bucket) => {
  const ts = b.timersState;
  return {
    r: b.reminders,
    d: b.dictionaryEntries,
    p: b.todayPrompts,
    t: (ts?.timers ?? []).map((t) => ({ id: t.id, totalMs: t.totalMs, remainingMs: t.remainingMs, status: t.status })),
    sw: { elapsedMs: ts?.stopwatch?.elapsedMs },
    m: b.metrics,
    st: b.settings,
  };
};

/**
 * What tells one bucket's content from another's, the same as `bucketFingerprint`, with the scratchpad's
 * text kept as it is rather than written out again: the pad can be large and changes on each keystroke,
 * and two texts compare at once when their lengths differ.
 */
interface Fingerprint {
  text: unknown;
  rest: string;
}

const fingerprintOf = (b: Bucket): Fingerprint => ({
  text: typeof b.scratchpadText === "string" ? b.scratchpadText : { other: JSON.stringify(b.scratchpadText) ?? "" },
  rest: JSON.stringify(fingerprintFields(b)),
});

const sameFingerprint = (a: Fingerprint, b: Fingerprint | null) => {
  if (!b || a.rest !== b.rest) return false;
  if (typeof a.text === "string" || typeof b.text === "string") return a.text === b.text;
  return (a.text as { other: string }).other === (b.text as { other: string }).other;
};

// ---- module state ----
let sessionUserId: string | null = null;
let sessionGeneration = 0;
let currentBucket: Bucket | null = null;
let localUpdatedAt = 0;
let lastCloudSyncedAt = 0;
let lastFingerprint: Fingerprint | null = null;
let flushTimer: ReturnType<typeof setTimeout> | null = null;
let reportedPromptIds = new Set<string>();
let isOnline = syncDeps.browserOnline();
let hydrateCallback: ((bucket: Bucket, options?: HydrateOptions) => void) | null = null;
let sessionReady = false;
let hydrated = false;
let preUpdateFlushActive = false;
// A user with no local backup whose cloud answered that it holds nothing: the first bucket that
// carries the user's settings record becomes the session's bucket, so it is saved and pushed.
let awaitingFirstRecord = false;

function cancelFlushTimer() {
  if (flushTimer !== null) clearTimeout(flushTimer);
  flushTimer = null;
}
function startFlushTimer(delay: number) {
  cancelFlushTimer();
  flushTimer = setTimeout(() => {
    flushTimer = null;
    void flush();
  }, delay);
}

// ---- local backup ----
export async function loadLocalBackupForUser(user: string): Promise<LocalBackup | null> {
  if (!user.trim()) return null;
  try {
    const reply = await invoke<Rec | null>("load_local_backup", { userId: user });
    if (!isObj(reply) || !isObj(reply.bucket)) return null;
    if (typeof reply.userId !== "string" || reply.userId !== user) {
      console.warn("[Sync] ignored local backup without matching userId");
      return null;
    }
    return { ...(reply as unknown as LocalBackup), userId: user };
  } catch (e) {
    console.error("[Sync] load_local_backup failed:", e);
    return null;
  }
}

async function blocksEmptyOverwrite(bucket: Bucket): Promise<boolean> {
  if (!isBucketEmpty(bucket) || !sessionUserId) return false;
  const local = await loadLocalBackupForUser(sessionUserId);
  if (local && !isBucketEmpty(local.bucket)) {
    console.warn("[Sync] blocked empty bucket from overwriting non-empty local backup");
    return true;
  }
  return false;
}

export async function saveLocalBackupForUser(user: string, bucket: Bucket, updatedAt: number, cloudSyncedAt?: number): Promise<void> {
  // A blank id would address every user's data on the native side.
  if (!user.trim()) return;
  if (await blocksEmptyOverwrite(bucket)) return;
  try {
    await invoke("save_local_backup", { userId: user, bucket: { userId: user, bucket, updatedAt, cloudSyncedAt: cloudSyncedAt || 0 } });
  } catch (e) {
    console.error("[Sync] save_local_backup failed:", e);
  }
}

// ---- cloud ----
const DEFAULT_TIMERS: TimersState = { timers: [], stopwatch: { elapsedMs: 0, startedAt: null, running: false } };

type CloudCopy = { updatedAt: number; bucket: Bucket };

export async function fetchCloud(user: string): Promise<CloudCopy | null> {
  return (await readCloud(user)).copy;
}

/**
 * The cloud copy, and whether the backend answered both reads: `answered` with no copy means the
 * backend holds nothing for this user, not that the copy could not be read.
 */
async function readCloud(user: string): Promise<{ copy: CloudCopy | null; answered: boolean }> {
  const none = { copy: null, answered: false };
  try {
    if (isServerDown()) return none;
    const [data, metrics] = await Promise.all([withTimeout(syncDeps.readUserData(user)), withTimeout(syncDeps.readUserMetrics(user))]);
    if (!data && !metrics) return none;
    const answered = !!data && !!metrics && !data.error && (!metrics.error || metrics.error.code === "PGRST116");
    if (data?.error) {
      checkMandatoryUpdateError(data.error);
      console.error("[Sync] fetch user_data:", data.error.message);
    }
    if (metrics?.error) {
      checkMandatoryUpdateError(metrics.error);
      if (metrics.error.code !== "PGRST116") console.error("[Sync] fetch user_metrics:", metrics.error.message);
    }
    const row = isObj(data?.data) ? (data!.data as Rec) : null;
    const mrow = isObj(metrics?.data) ? (metrics!.data as Rec) : null;
    const cb: Rec = row && isObj(row.bucket) ? row.bucket : {};
    const m: Rec = mrow && isObj(mrow.metrics) ? mrow.metrics : {};
    if (Object.keys(cb).length === 0 && Object.keys(m).length === 0) return { copy: null, answered };
    let updatedAt = typeof cb.updatedAt === "number" ? cb.updatedAt : row && typeof row.updated_at === "string" ? Date.parse(row.updated_at) : 0;
    if (!Number.isFinite(updatedAt)) updatedAt = 0;
    const bucket: Bucket = {
      scratchpadText: typeof cb.scratchpadText === "string" ? cb.scratchpadText : "",
      reminders: Array.isArray(cb.reminders) ? cb.reminders : [],
      dictionaryEntries: Array.isArray(cb.dictionaryEntries) ? cb.dictionaryEntries : [],
      todayPrompts: Array.isArray(cb.todayPrompts) ? (cb.todayPrompts as PromptEntry[]) : [],
      timersState: isObj(cb.timersState) ? (cb.timersState as unknown as TimersState) : JSON.parse(JSON.stringify(DEFAULT_TIMERS)),
      metrics: m,
    };
    if ("settings" in cb) bucket.settings = cb.settings as Rec;
    return { copy: { updatedAt, bucket }, answered: true };
  } catch (e) {
    if (isConnectionPurgedError(e)) throw e;
    console.error("[Sync] fetchCloud error:", e);
    return none;
  }
}

async function upsertCloud(user: string, bucket: Bucket, stamp: number): Promise<boolean> {
  try {
    const gen = sessionGeneration;
    if (user !== sessionUserId) return false;
    if (isServerDown()) {
      console.warn("[Sync] blocked cloud upsert — server maintenance mode");
      return false;
    }
    if (!hydrated && isBucketEmpty(bucket)) {
      console.warn("[Sync] blocked cloud upsert before hydration completed");
      return false;
    }
    if (await blocksEmptyOverwrite(bucket)) return false;
    const s = await syncDeps.session();
    if (s.userId !== user || gen !== sessionGeneration) return false;
    if (!s.accessToken) {
      console.warn("[Sync] upsertCloud: no auth session");
      return false;
    }
    const { url, anonKey } = backendSettings();
    const headers: Record<string, string> = {
      Authorization: `Bearer ${s.accessToken}`,
      apikey: anonKey,
      "Content-Type": "application/json",
    };
    if (preUpdateFlushActive) headers["x-talvenor-pre-update-flush"] = "1";
    const body = {
      promptReports: selectPromptReports(bucket.todayPrompts, reportedPromptIds),
      bucket: {
        scratchpadText: bucket.scratchpadText,
        reminders: bucket.reminders,
        dictionaryEntries: bucket.dictionaryEntries,
        timersState: bucket.timersState,
        settings: bucket.settings,
        updatedAt: stamp,
      },
      updatedAt: stamp,
      metrics: bucket.metrics,
    };
    const res = await withTimeout(syncDeps.post(`${url}/functions/v1/quor-user-sync`, { method: "POST", headers, body: JSON.stringify(body) }));
    if (!res || res.status < 200 || res.status > 299) {
      if (res && !preUpdateFlushActive && (await responseRequiresMandatoryUpdate(res.clone()))) return false;
      console.error("[Sync] quor-user-sync failed:", res ? res.status : undefined);
      return false;
    }
    const reply = (await res.json().catch(() => null)) as Rec | null;
    if (gen !== sessionGeneration || user !== sessionUserId) return false;
    if (isObj(reply) && isObj(reply.bucket)) {
      const rb = reply.bucket;
      const replyPrompts = Array.isArray(rb.todayPrompts) ? (rb.todayPrompts as PromptEntry[]) : [];
      for (const p of replyPrompts) if (isObj(p) && typeof p.id === "string") reportedPromptIds.add(p.id);
      const base = currentBucket ?? bucket;
      const corrected = reply.corrected === true;
      const next: Bucket = {
        ...base,
        dictionaryEntries: corrected && Array.isArray(rb.dictionaryEntries) ? rb.dictionaryEntries : base.dictionaryEntries,
        todayPrompts: mergePrompts(base.todayPrompts, replyPrompts),
        settings: corrected && isObj(rb.settings) ? rb.settings : base.settings,
      };
      currentBucket = next;
      lastFingerprint = fingerprintOf(next);
      hydrateCallback?.(next, { includeTimers: false, syncCorrection: true });
      sessionReady = true;
      if (selectPromptReports(next.todayPrompts, reportedPromptIds).length > 0) startFlushTimer(syncTimings.flushDelayMs);
    }
    return true;
  } catch (e) {
    if (isConnectionPurgedError(e)) throw e;
    console.error("[Sync] upsertCloud error:", e);
    return false;
  }
}

// ---- session ----
let sessionStart: { user: string; settled: Promise<void> } | null = null;

/** Settles when the last session start for this user has finished (either way); null when none ran for them. */
export function sessionStartSettled(user: string): Promise<void> | null {
  return sessionStart && sessionStart.user === user ? sessionStart.settled : null;
}

export function onSessionStart(user: string): Promise<Bucket | null> {
  const run = startSession(user);
  sessionStart = { user, settled: run.then(() => undefined, () => undefined) };
  return run;
}

async function startSession(user: string): Promise<Bucket | null> {
  const gen = ++sessionGeneration;
  sessionUserId = user;
  currentBucket = null;
  lastFingerprint = null;
  localUpdatedAt = 0;
  lastCloudSyncedAt = 0;
  reportedPromptIds = new Set();
  sessionReady = false;
  hydrated = false;
  awaitingFirstRecord = false;
  const stale = () => gen !== sessionGeneration || sessionUserId !== user;

  await whenServerStatusKnown();
  if (stale()) return null;
  const L = await loadLocalBackupForUser(user);
  if (stale()) return null;
  let blocked = false;
  if (!isServerDown()) {
    try {
      const { error } = await syncDeps.assertVersion();
      if (error && !isServerDownError(error)) {
        checkMandatoryUpdateError(error);
        blocked = true;
      }
    } catch (e) {
      if (!isServerDownError(e)) {
        checkMandatoryUpdateError(e);
        blocked = true;
      }
    }
  }
  let online: boolean;
  try {
    online = (await invoke<boolean>("network_online")) === true;
  } catch {
    online = syncDeps.browserOnline();
  }
  if (stale()) return null;
  isOnline = online;
  let C: CloudCopy | null = null;
  let cloudAnsweredEmpty = false;
  if (!blocked && !isServerDown() && isOnline) {
    const read = await readCloud(user).catch(() => ({ copy: null, answered: false }));
    C = read.copy;
    cloudAnsweredEmpty = read.answered && !read.copy;
  }
  if (stale()) return null;
  if (blocked && L) console.warn("[Sync] version gate blocked cloud — restoring from local backup only");

  let chosen: Bucket | null = null;
  let stamp = 0;
  let cloudStamp = 0;
  const Lu = L ? Number(L.updatedAt) || 0 : 0;
  const Ls = L ? Number(L.cloudSyncedAt) || 0 : 0;
  const Cu = C ? C.updatedAt : 0;
  if (L && Lu >= Cu) {
    const case1 = isOnline && Lu > Cu && (Cu === 0 || !L.cloudSyncedAt || Ls >= Cu);
    const case2 = !case1 && !!C && Cu > Ls && Lu > Cu;
    if (case1) {
      chosen = { ...L.bucket, todayPrompts: mergePrompts(L.bucket.todayPrompts, C?.bucket.todayPrompts) };
      stamp = Lu;
      cloudStamp = Ls;
      if (!isServerDown()) {
        try {
          if (await upsertCloud(user, chosen, Lu)) cloudStamp = Lu;
        } catch (e) {
          if (!isConnectionPurgedError(e)) console.error("[Sync] onSessionStart push failed:", e);
        }
      }
    } else if (case2) {
      console.warn("[Sync] stale local backup detected; preferring cloud");
      // The cloud wins every field except the prompt history: entries only kept locally stay.
      chosen = { ...C!.bucket, todayPrompts: mergePrompts(L.bucket.todayPrompts, C!.bucket.todayPrompts) };
      stamp = Cu;
      cloudStamp = Cu;
      await saveLocalBackupForUser(user, chosen, stamp, cloudStamp);
    } else {
      chosen = { ...L.bucket, todayPrompts: mergePrompts(L.bucket.todayPrompts, C?.bucket.todayPrompts) };
      stamp = Lu;
      cloudStamp = Math.max(Ls, Cu);
    }
  } else if (C) {
    chosen = { ...C.bucket, todayPrompts: mergePrompts(L?.bucket.todayPrompts, C.bucket.todayPrompts) };
    stamp = Cu;
    cloudStamp = Cu;
    await saveLocalBackupForUser(user, chosen, stamp, cloudStamp);
  }
  if (stale()) return null;
  if (chosen) {
    currentBucket = chosen;
    localUpdatedAt = stamp;
    lastCloudSyncedAt = cloudStamp;
    lastFingerprint = fingerprintOf(chosen);
    hydrateCallback?.(chosen);
    hydrated = true;
    if (cloudStamp > 0) void saveLocalBackupForUser(user, chosen, stamp, cloudStamp);
  } else if (!L && cloudAnsweredEmpty) {
    awaitingFirstRecord = true;
  }
  sessionReady = true;
  return chosen;
}

export function onSessionEnd(): void {
  reportedPromptIds = new Set();
  sessionGeneration++;
  sessionUserId = null;
  currentBucket = null;
  lastFingerprint = null;
  localUpdatedAt = 0;
  lastCloudSyncedAt = 0;
  sessionReady = false;
  hydrated = false;
  awaitingFirstRecord = false;
  cancelFlushTimer();
}

export function notifyChange(bucket: Bucket, options: { immediate?: boolean } = {}): void {
  if (!sessionReady) return;
  if (!hydrated && awaitingFirstRecord && isObj(bucket.settings) && Object.keys(bucket.settings).length > 0) {
    // Nothing exists anywhere for this user yet: this bucket is theirs from now on.
    awaitingFirstRecord = false;
    hydrated = true;
    options = { ...options, immediate: true };
  }
  if (!hydrated && isBucketEmpty(bucket)) return;
  const next: Bucket = {
    ...bucket,
    todayPrompts: mergePrompts(currentBucket?.todayPrompts ?? [], bucket.todayPrompts ?? []),
    dictionaryEntries: bucket.dictionaryEntries ?? [],
  };
  currentBucket = next;
  const fp = fingerprintOf(next);
  if (sameFingerprint(fp, lastFingerprint)) return;
  lastFingerprint = fp;
  localUpdatedAt = syncDeps.now();
  if (!sessionUserId) return;
  cancelFlushTimer();
  if (options.immediate) void flush();
  else startFlushTimer(syncTimings.flushDelayMs);
}

async function flushInner(mandatory: boolean): Promise<void> {
  if (!sessionUserId || !currentBucket) return;
  const user = sessionUserId;
  const bucket = currentBucket;
  const gen = sessionGeneration;
  const same = () => gen === sessionGeneration && (!mandatory || sessionUserId === user);
  if (!mandatory && ((!hydrated && isBucketEmpty(bucket)) || (await blocksEmptyOverwrite(bucket)))) return;
  cancelFlushTimer();
  const stamp = localUpdatedAt || syncDeps.now();
  if (same()) await saveLocalBackupForUser(user, bucket, stamp, lastCloudSyncedAt);
  let ok = false;
  if (same() && isOnline && !isServerDown()) {
    if (mandatory) preUpdateFlushActive = true;
    try {
      ok = await upsertCloud(user, bucket, stamp);
    } catch (e) {
      if (!isConnectionPurgedError(e)) console.error(mandatory ? "[Sync] pre-update cloud flush failed:" : "[Sync] flush cloud failed:", e);
    } finally {
      if (mandatory) preUpdateFlushActive = false;
    }
  }
  if (!same()) return;
  if (!ok) {
    if (!mandatory && isOnline && !isServerDown()) startFlushTimer(syncTimings.retryDelayMs);
    return;
  }
  lastCloudSyncedAt = stamp;
  await saveLocalBackupForUser(user, currentBucket ?? bucket, localUpdatedAt || stamp, stamp);
}

export function flush(): Promise<void> {
  return flushInner(false);
}

export function flushForMandatoryUpdate(): Promise<void> {
  return flushInner(true);
}

export function flushSync(): void {
  void flush();
}

export function flushPromptHistoryNow(prompts: PromptEntry[]): void {
  if (!sessionReady || !sessionUserId || !currentBucket) return;
  currentBucket = { ...currentBucket, todayPrompts: mergePrompts(currentBucket.todayPrompts, prompts) };
  const fp = fingerprintOf(currentBucket);
  if (sameFingerprint(fp, lastFingerprint)) return;
  lastFingerprint = fp;
  localUpdatedAt = syncDeps.now();
  cancelFlushTimer();
  void flush();
}

export function setOnline(value: boolean): void {
  isOnline = value;
}

export function setHydrateCallback(fn: ((bucket: Bucket, options?: HydrateOptions) => void) | null): void {
  hydrateCallback = fn;
}

let guardInstalled = false;
export function initServerDownSyncGuard(): void {
  if (guardInstalled) return;
  guardInstalled = true;
  subscribeServerDown((down) => {
    if (down) cancelFlushTimer();
  });
}

/** For tests: a view of the module's state. */
export function syncStateForTests() {
  return { sessionUserId, sessionGeneration, currentBucket, localUpdatedAt, lastCloudSyncedAt, hydrated, sessionReady, reportedPromptIds, flushPending: flushTimer !== null, isOnline, awaitingFirstRecord };
}

export function resetSyncForTests(): void {
  onSessionEnd();
  sessionStart = null;
  sessionGeneration = 0;
  hydrateCallback = null;
  isOnline = syncDeps.browserOnline();
  preUpdateFlushActive = false;
  guardInstalled = false;
}
