// The main window's update controller: runs the start-up update once, checks every six hours, when the
// connection returns and when the backend announces a release, follows the native update events and
// says when the window must be covered by the update screen. Loaded on demand (its own chunk).
import { emit, invoke, isDesktopShell, isOverlayWindow, listen } from "../native/bridge";

export type UpdatePhase = "checking" | "preparing" | "downloading" | "installing";
export interface UpdateProgress {
  percent: number;
  etaSecs: number | null;
  version: string | null;
}
export interface StartupUpdateListeners {
  onPhase?: (phase: UpdatePhase, version: string | null) => void;
  onProgress?: (progress: UpdateProgress) => void;
  onComplete?: (status: string, message?: string) => void;
  onBlocking?: (blocking: boolean) => void;
}

export const UPDATE_COOLDOWN_MS = 600_000;
export const PERIODIC_UPDATE_CHECK_MS = 21_600_000;
export const APP_UPDATES_DEBOUNCE_MS = 400;

const fresh = () => ({
  phase: "checking" as UpdatePhase,
  progress: null as UpdateProgress | null,
  blocking: false,
  updateActive: false,
  flowActive: false,
  uiLockHeld: false,
  appReady: false,
  blockingPending: false,
  scheduledDeferred: false,
  scheduledInFlight: false,
  bootstrapped: false,
  lastTargetVersion: null as string | null,
  lastOutcomeAt: 0,
  listenersAttached: false,
  periodic: null as ReturnType<typeof setInterval> | null,
  debounce: null as ReturnType<typeof setTimeout> | null,
});
let s = fresh();
const listeners = new Set<StartupUpdateListeners>();

function tellPhase() {
  for (const l of listeners) l.onPhase?.(s.phase, s.progress?.version ?? null);
}
function tellProgress() {
  if (!s.progress) return;
  for (const l of listeners) l.onProgress?.(s.progress);
}
function tellComplete(status: string, message?: string) {
  for (const l of listeners) l.onComplete?.(status, message);
}
function setBlocking(b: boolean) {
  if (s.blocking === b) return;
  s.blocking = b;
  for (const l of listeners) l.onBlocking?.(b);
}
function setPhase(phase: UpdatePhase, version: string | null) {
  s.phase = phase;
  for (const l of listeners) l.onPhase?.(phase, version);
}
const phaseBlocks = (p: UpdatePhase) => p !== "checking" || s.flowActive;

async function checkNetworkOnline(): Promise<boolean> {
  try {
    return (await invoke<boolean>("network_online")) === true;
  } catch {
    return typeof navigator !== "undefined" && typeof navigator.onLine === "boolean" ? navigator.onLine : true;
  }
}

function requestBlocking() {
  if (!s.flowActive) return;
  if (s.appReady) {
    setBlocking(true);
    s.blockingPending = false;
  } else {
    s.blockingPending = true;
  }
}

function releaseUpdateUiLock() {
  if (!s.uiLockHeld) return;
  s.uiLockHeld = false;
  invoke("end_update_ui_lock").catch((e) => console.error("[StartupUpdate] end_update_ui_lock failed:", e));
}

function enterUpdateFlow(version: string | null) {
  s.flowActive = true;
  s.updateActive = true;
  if (version) {
    s.progress = { percent: 0, etaSecs: null, version };
    setPhase("preparing", version);
  } else {
    setPhase("checking", null);
  }
  requestBlocking();
}

function resetUpdateFlow() {
  s.flowActive = false;
  s.updateActive = false;
  s.blockingPending = false;
  releaseUpdateUiLock();
  setBlocking(false);
}

function recordUpdateOutcome(_status: string, version: string | null) {
  s.lastOutcomeAt = Date.now();
  if (version) s.lastTargetVersion = version;
}
const inUpdateCooldown = () => Date.now() - s.lastOutcomeAt < UPDATE_COOLDOWN_MS;
/** How long the cooldown that follows the last outcome still runs (0 when it is over). */
export const updateCooldownLeftMs = () => Math.max(0, s.lastOutcomeAt + UPDATE_COOLDOWN_MS - Date.now());

function attachListeners() {
  if (s.listenersAttached) return;
  s.listenersAttached = true;
  listen<{ phase: UpdatePhase; version?: string }>("startup-update-phase", ({ payload }) => {
    const phase = payload?.phase;
    if (!phase) return;
    const version = payload.version ?? null;
    if (phase !== "checking") {
      s.flowActive = true;
      s.updateActive = true;
    }
    if (phase === "downloading" && version)
      s.progress = { percent: s.progress?.percent ?? 0, etaSecs: s.progress?.etaSecs ?? null, version };
    if (phase === "installing" && version) s.progress = { percent: 100, etaSecs: 0, version };
    setPhase(phase, version ?? s.progress?.version ?? null);
    if (phaseBlocks(phase)) requestBlocking();
    if (phase === "downloading" || phase === "installing") tellProgress();
  });
  listen<{ percent: number; eta_secs?: number | null; version: string }>("startup-update-progress", ({ payload }) => {
    const etaSecs = typeof payload?.eta_secs === "number" ? payload.eta_secs : null;
    s.updateActive = true;
    s.progress = { percent: payload?.percent ?? 0, etaSecs, version: payload?.version ?? null };
    if (s.phase !== "downloading") setPhase("downloading", s.progress.version);
    requestBlocking();
    tellProgress();
  });
  listen<{ active: boolean }>("update-flow-active", ({ payload }) => {
    if (payload?.active) {
      s.flowActive = true;
      s.updateActive = true;
      requestBlocking();
    } else {
      resetUpdateFlow();
    }
  });
  listen<{ status: string; message?: string }>("startup-update-complete", ({ payload }) => {
    const wasActive = s.updateActive;
    resetUpdateFlow();
    recordUpdateOutcome(payload?.status ?? "none", s.progress?.version ?? s.lastTargetVersion);
    tellComplete(payload?.status ?? "none", payload?.message);
    if (payload?.status === "error" && wasActive) {
      const text = payload.message || "Update couldn't be installed due to an interruption. Please restart.";
      emit("action-error", { text }).catch(() => {});
    }
  });
  listen("startup-update-aborted", () => {
    resetUpdateFlow();
    recordUpdateOutcome("aborted", s.progress?.version ?? s.lastTargetVersion);
    tellComplete("aborted");
  });
}

function startPeriodicChecks() {
  if (s.periodic) return;
  s.periodic = setInterval(() => void periodicCheck(), PERIODIC_UPDATE_CHECK_MS);
}

async function periodicCheck(): Promise<void> {
  try {
    if (!isDesktopShell() || s.updateActive || s.blocking || s.scheduledInFlight || !s.appReady || inUpdateCooldown()) return;
    if (!(await checkNetworkOnline())) return;
    const r = await invoke<{ status: string; version?: string }>("check_for_update_silent");
    if (r?.status !== "available") return;
    if (r.version && r.version === s.lastTargetVersion && inUpdateCooldown()) return;
    await triggerScheduledUpdateFromServer();
  } catch (e) {
    console.error("[StartupUpdate] periodic check failed:", e);
  }
}

export async function ensureStartupUpdateBootstrap(): Promise<void> {
  if (!isDesktopShell()) return;
  try {
    if (isOverlayWindow()) return;
  } catch {
    /* the label cannot be read: go on */
  }
  attachListeners();
  if (s.bootstrapped) return;
  s.bootstrapped = true;
  // A page reloaded under the update screen lock would leave the hotkeys suspended: no flow runs here yet,
  // so the lock is handed back once (the native side ignores this while a run is under way).
  invoke("end_update_ui_lock").catch(() => {});
  if (!(await checkNetworkOnline())) {
    tellComplete("skipped_offline");
    startPeriodicChecks();
    return;
  }
  try {
    await invoke("run_startup_update");
  } catch (e) {
    console.error("[StartupUpdate] invoke failed:", e);
    emit("action-error", { text: "Could not check for updates. Please restart the app." }).catch(() => {});
  }
  startPeriodicChecks();
}

export function subscribeStartupUpdate(l: StartupUpdateListeners): () => void {
  listeners.add(l);
  l.onPhase?.(s.phase, s.progress?.version ?? null);
  if (s.progress) l.onProgress?.(s.progress);
  l.onBlocking?.(s.blocking);
  return () => void listeners.delete(l);
}

export function markAppReadyForUpdates(): void {
  if (s.appReady) return;
  s.appReady = true;
  if (s.blockingPending && s.flowActive) {
    setBlocking(true);
    s.blockingPending = false;
  }
  if (s.scheduledDeferred) {
    s.scheduledDeferred = false;
    void triggerScheduledUpdateFromServer({ fromBroadcast: s.uiLockHeld });
  }
}

export function runUpdateCheckOnReconnect(): void {
  if (!isDesktopShell() || s.updateActive || s.blocking || s.scheduledInFlight) return;
  if (s.appReady) void periodicCheck();
}

export function beginImmediateUpdatePreparation(): void {
  if (s.uiLockHeld || s.flowActive) return;
  s.uiLockHeld = true;
  s.flowActive = true;
  s.updateActive = true;
  setPhase("preparing", null);
  requestBlocking();
  invoke("begin_update_ui_lock").catch((e) => console.error("[StartupUpdate] begin_update_ui_lock failed:", e));
}

/**
 * Resolves "cooldown" when the request was held back only by the cooldown after the last outcome (the
 * caller may ask again once it is over), else undefined.
 */
export async function triggerScheduledUpdateFromServer(opts?: { fromBroadcast?: boolean }): Promise<"cooldown" | undefined> {
  if (!isDesktopShell()) return;
  const fromBroadcast = opts?.fromBroadcast === true;
  if (!s.appReady) {
    if (fromBroadcast) beginImmediateUpdatePreparation();
    s.scheduledDeferred = true;
    return;
  }
  if (s.scheduledInFlight) return;
  if (s.updateActive && !s.uiLockHeld) return;
  if (!fromBroadcast && !s.uiLockHeld && s.blocking) return;
  if (!fromBroadcast && !s.uiLockHeld && inUpdateCooldown()) return "cooldown";
  if (!(await checkNetworkOnline())) {
    if (s.uiLockHeld) resetUpdateFlow();
    return;
  }
  s.scheduledInFlight = true;
  try {
    const check = await invoke<{ status: string; version?: string }>("check_for_update_silent");
    if (check?.status === "busy") return;
    if (check?.status !== "available") {
      if (s.uiLockHeld) resetUpdateFlow();
      return;
    }
    const version = check.version ?? null;
    if (!fromBroadcast && version && version === s.lastTargetVersion && inUpdateCooldown()) {
      if (s.uiLockHeld) resetUpdateFlow();
      return "cooldown";
    }
    if (version) s.lastTargetVersion = version;
    if (s.uiLockHeld) {
      s.flowActive = true;
      s.updateActive = true;
      if (version) s.progress = { percent: 0, etaSecs: null, version };
      setPhase("preparing", version);
      requestBlocking();
    } else {
      enterUpdateFlow(version);
    }
    const r = await invoke<{ status: string }>("run_scheduled_update");
    if (r?.status === "busy") return;
    if (r?.status === "error" || r?.status === "none") resetUpdateFlow();
    recordUpdateOutcome(r?.status ?? "none", version);
  } catch (e) {
    console.error("[StartupUpdate] scheduled update failed:", e);
    resetUpdateFlow();
    recordUpdateOutcome("error", s.lastTargetVersion);
  } finally {
    s.scheduledInFlight = false;
  }
}

/** A "check_update" broadcast of the backend: the screen at once, one request after a quiet spell. */
export function onAppUpdatesBroadcast(): void {
  beginImmediateUpdatePreparation();
  if (s.debounce) clearTimeout(s.debounce);
  s.debounce = setTimeout(() => {
    s.debounce = null;
    void triggerScheduledUpdateFromServer({ fromBroadcast: true });
  }, APP_UPDATES_DEBOUNCE_MS);
}

export function cancelPendingBroadcastTrigger(): void {
  if (s.debounce) clearTimeout(s.debounce);
  s.debounce = null;
}

/** Test hook: back to the state at load. */
export function resetStartupUpdateForTests(): void {
  if (s.periodic) clearInterval(s.periodic);
  if (s.debounce) clearTimeout(s.debounce);
  s = fresh();
  listeners.clear();
}
