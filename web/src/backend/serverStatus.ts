// The backend's two signals on any reply (a mandatory update, maintenance) and the page's
// server-down flag. The update flow itself belongs to the updates feature; until it is mounted,
// triggerMandatoryUpdateFlow flushes the registered save steps and hands over to the native
// update commands.
import { emit, invoke, isDesktopShell, isOverlayWindow } from "../native/bridge";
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

export async function isServerDownResponse(res: Response): Promise<boolean> {
  try {
    if (res.headers.get("x-talvenor-server-down") === "1") return true;
    if (res.status !== 503) return false;
    const body = await bodyJson(res);
    return isObj(body) && body.code === "SERVER_DOWN";
  } catch {
    return false;
  }
}

export function isServerDownError(error: unknown): boolean {
  if (!isObj(error)) return false;
  if (error.message === "SERVER_DOWN" || error.code === "SERVER_DOWN" || error.hint === "server_down") return true;
  const joined = `${typeof error.message === "string" ? error.message : ""}${typeof error.details === "string" ? error.details : ""}`;
  return joined.includes("SERVER_DOWN");
}

// ---- server-down flag ----
let serverDown = false;
const listeners = new Set<(down: boolean) => void>();
let purge: () => void = () => {};

/** Set by the request wrapper so that maintenance aborts the requests in flight. */
export function registerPurge(fn: () => void): void {
  purge = fn;
}

export function isServerDown(): boolean {
  return serverDown;
}

export function onServerDownChange(listener: (down: boolean) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/**
 * Sets this window's flag and hands it to the native side; `broadcast` tells the other window too.
 * A change learned from the other window is applied and handed on without being sent back.
 */
export async function setServerDown(down: boolean, { broadcast = true }: { broadcast?: boolean } = {}): Promise<void> {
  const was = serverDown;
  serverDown = down;
  if (was !== down) {
    for (const l of [...listeners]) {
      try {
        l(down);
      } catch (e) {
        console.error("[serverStatus] listener error:", e);
      }
    }
  }
  if (down) purge();
  if (was && !down && !isOverlayWindow()) {
    emit("action-notice", { text: "Talvenor's servers are back. Everything works again." }).catch(() => {});
  }
  if (isDesktopShell() && was !== down) {
    try {
      await invoke("set_server_down_flag", { down });
      if (broadcast) await emit("server-down-changed", { down });
    } catch (e) {
      console.error("[serverStatus] failed to sync server-down flag to runtime:", e);
    }
  }
}

// ---- mandatory update ----
let updateRunning = false;
let updateStarted = false;

// The update controller is a chunk of its own, loaded when first needed.
const controller = () => import("../updates/startupUpdateController");

export async function triggerMandatoryUpdateFlow(): Promise<void> {
  if (!isDesktopShell() || updateRunning || updateStarted) return;
  updateRunning = true;
  updateStarted = true;
  try {
    await runPreUpdateFlush();
    const c = await controller();
    await c.ensureStartupUpdateBootstrap();
    await c.triggerScheduledUpdateFromServer();
  } catch (e) {
    console.error("[MandatoryUpdate] failed:", e);
    updateStarted = false;
  } finally {
    updateRunning = false;
  }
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
  appReady = false;
}
