// The backend's two signals on any reply (a mandatory update, maintenance) and the page's
// server-down flag. The update flow itself belongs to the updates feature; until it is mounted,
// triggerMandatoryUpdateFlow flushes the registered save steps and hands over to the native
// update commands.
import { emit, invoke, isDesktopShell, isOverlayWindow, listen } from "../native/bridge";
import { runPreUpdateFlush } from "../updates/preUpdateFlush";

type Rec = Record<string, unknown>;
const isObj = (v: unknown): v is Rec => typeof v === "object" && v !== null;

export function isAppVersionOutdatedError(error: unknown): boolean {
  if (!isObj(error)) return false;
  return (
    error.code === "APP_VERSION_OUTDATED" ||
    error.code === "P0001" ||
    error.hint === "upgrade_required" ||
    (typeof error.message === "string" && error.message.includes("APP_VERSION_OUTDATED")) ||
    error.status === 426
  );
}

async function bodyJson(res: Response): Promise<unknown> {
  try {
    const text = await res.clone().text();
    if (!text) return undefined;
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export async function responseRequiresMandatoryUpdate(res: Response): Promise<boolean> {
  try {
    if (res.headers.get("x-talvenor-upgrade-required") === "1" || res.status === 426) return true;
    const body = await bodyJson(res);
    if (!isObj(body)) return false;
    return body.code === "APP_VERSION_OUTDATED" || (typeof body.message === "string" && body.message.includes("APP_VERSION_OUTDATED"));
  } catch {
    return false;
  }
}

/** Whether a backend reply reports maintenance (its header, or a 503 whose body has the SERVER_DOWN code). */
export async function responseIndicatesServerDown(res: Response): Promise<boolean> {
  try {
    if (res.headers.get("x-talvenor-server-down") === "1") return true;
    if (res.status !== 503) return false;
    const body = await bodyJson(res);
    return isObj(body) && body.code === "SERVER_DOWN";
  } catch {
    return false;
  }
}

/** Whether a backend error value reports maintenance. */
export function isServerDownError(error: unknown): boolean {
  if (!isObj(error)) return false;
  if (error.message === "SERVER_DOWN" || error.code === "SERVER_DOWN" || error.hint === "server_down") return true;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return `${text(error.message)} ${text(error.details)}`.trim().includes("SERVER_DOWN");
}

// ---- server-down flag ----
export const SERVER_DOWN_MESSAGE_HTML =
  "Our servers are currently facing some issues. We're working actively to fix them. <br><br>To protect your data, the app cannot be used at this time. We will notify you when we're back. <br><br>We apologize for the inconvenience.";
export const SERVER_BACK_TEXT =
  "We've handled the core issues that caused the outage. Problems may rebound, but we're actively monitoring them.";
export const SERVER_BACK_NOTICE = "Talvenor is out of maintenance. Services and requests should be working now.";

let serverDown = false;
const listeners = new Set<(down: boolean) => void>();
let purge: () => void = () => {};

/** Set by the request wrapper so that maintenance abandons the requests in flight. */
export function registerPurge(fn: () => void): void {
  purge = fn;
}

export function isServerDown(): boolean {
  return serverDown;
}

/** Calls `listener` with the new value at each change of the flag; returns the function that removes it. */
export function subscribeServerDown(listener: (down: boolean) => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

/** Sets the flag of this window only. */
export function applyServerDown(down: boolean): void {
  const backNow = serverDown && !down;
  const changed = serverDown !== down;
  serverDown = down;
  if (changed) {
    for (const l of [...listeners]) {
      try {
        l(down);
      } catch (e) {
        console.error("[serverStatus] listener error:", e);
      }
    }
  }
  if (backNow && !isOverlayWindow()) emit("action-notice", { text: SERVER_BACK_NOTICE }).catch(() => {});
  if (down) purge();
}

/** Applies the flag here and hands it to the native side; with `broadcast`, the other window hears of it too. */
export async function syncServerDownFlag(down: boolean, broadcast: boolean): Promise<void> {
  applyServerDown(down);
  if (!isDesktopShell()) return;
  try {
    await invoke("set_server_down_flag", { down });
    if (broadcast) await emit("server-down-changed", { down });
  } catch (e) {
    console.error("[serverStatus] failed to sync server-down flag to runtime:", e);
  }
}

/** What this window learned of the backend's state: here, natively and in the other window. */
export function reportServerDown(down: boolean): Promise<void> {
  return syncServerDownFlag(down, true);
}

// ---- mandatory update ----
let updateRunning = false;
let updateStarted = false;
// A request that the cooldown after the last update outcome held back runs again when it is over.
let retryTimer: ReturnType<typeof setTimeout> | null = null;
let stopListening: (() => void) | null = null;

// The update controller is a chunk of its own, loaded when first needed.
const controller = () => import("../updates/startupUpdateController");

export async function triggerMandatoryUpdateFlow(): Promise<void> {
  if (!isDesktopShell() || updateRunning || updateStarted || retryTimer) return;
  updateRunning = true;
  updateStarted = true;
  try {
    await runPreUpdateFlush();
    const c = await controller();
    await c.ensureStartupUpdateBootstrap();
    if ((await c.triggerScheduledUpdateFromServer()) === "cooldown") {
      // Not done: the backend still refuses this version, so the request waits for the cooldown's end.
      updateStarted = false;
      retryTimer ??= setTimeout(() => {
        retryTimer = null;
        void triggerMandatoryUpdateFlow();
      }, c.updateCooldownLeftMs());
    }
  } catch (e) {
    console.error("[MandatoryUpdate] failed:", e);
    updateStarted = false;
  } finally {
    updateRunning = false;
  }
}

/** The native side's "mandatory-update-required" (a voice turn or the AI session refused this version). */
export function listenForMandatoryUpdateRequests(): void {
  if (stopListening || !isDesktopShell()) return;
  stopListening = listen("mandatory-update-required", () => void triggerMandatoryUpdateFlow());
}

let appReady = false;
export function markAppReadyForUpdates(): void {
  if (appReady) return;
  appReady = true;
  if (isDesktopShell() && !isOverlayWindow()) void controller().then((c) => c.markAppReadyForUpdates());
}
export function isAppReadyForUpdates(): boolean {
  return appReady;
}

export function runUpdateCheckOnReconnect(): void {
  if (!isDesktopShell()) return;
  void controller().then((c) => c.runUpdateCheckOnReconnect());
}

/** Test hook: back to the state at load. */
export function resetServerStatusForTests(): void {
  serverDown = false;
  listeners.clear();
  updateRunning = false;
  updateStarted = false;
  if (retryTimer) clearTimeout(retryTimer);
  retryTimer = null;
  stopListening?.();
  stopListening = null;
  appReady = false;
}
