// Session handling and the token hand-off to the native side: which user is current, which
// access token the native side holds, and whether a session exists - in a fixed order and never
// for a user who is no longer current.
import type { Session } from "@supabase/supabase-js";
import { emit, invoke, isDesktopShell, isOverlayWindow } from "../native/bridge";
import { backendClient } from "../backend/client";
import { backendHostname } from "../backend/config";
import { checkMandatoryUpdateError, isConnectionPurgedError } from "../backend/backendFetch";

export const timings = {
  watchdogMs: 180_000,
  refreshPausesMs: [0, 600, 1500],
  expiryMarginS: 60,
  proactiveWindowS: 600,
  renewalNoticeMs: 30_000,
  initialFallbackMs: 2000,
  profileAttempts: 5,
  profileGapMs: 400,
  profileEveryMs: 60_000,
  signOutTimeoutMs: 3000,
};

export const VERIFY_FAILED_KEY = "quor-auth-verify-failed";
export const VERIFY_FAILED_TEXT = "Session could not be verified. Please try again.";
export const RENEWAL_FAILED_TEXT = "Your session could not be renewed. Please restart the app.";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const nowS = () => Date.now() / 1000;

// ---- token tests ----
export interface JwtClaims {
  exp?: unknown;
  sub?: unknown;
  iss?: unknown;
  [k: string]: unknown;
}

export function decodeJwtPayload(token: unknown): JwtClaims | null {
  if (typeof token !== "string") return null;
  const parts = token.split(".");
  if (parts.length !== 3) return null;
  try {
    const b64 = parts[1].replace(/-/g, "+").replace(/_/g, "/");
    const padded = b64 + "=".repeat((4 - (b64.length % 4)) % 4);
    const bin = atob(padded);
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    const json = JSON.parse(new TextDecoder().decode(bytes));
    return json && typeof json === "object" && !Array.isArray(json) ? json : null;
  } catch {
    return null;
  }
}

/** A token of this backend: three parts, numeric exp, text sub, iss naming "supabase" and the backend host's first label. */
export function isBackendJwt(token: unknown, hostname: string = backendHostname()): boolean {
  const claims = decodeJwtPayload(token);
  if (!claims) return false;
  if (typeof claims.exp !== "number" || typeof claims.sub !== "string" || typeof claims.iss !== "string") return false;
  const label = hostname.split(".")[0];
  return claims.iss.includes("supabase") && label.length > 0 && claims.iss.includes(label);
}

type MaybeSession = Pick<Session, "access_token" | "refresh_token"> & Partial<Session>;

const expOf = (s: MaybeSession | null | undefined) => {
  const e = decodeJwtPayload(s?.access_token)?.exp;
  return typeof e === "number" ? e : null;
};

export function isExpiredToken(token: string): boolean {
  const e = decodeJwtPayload(token)?.exp;
  return typeof e !== "number" || e <= nowS() + timings.expiryMarginS;
}

export function isSessionValid(s: MaybeSession | null | undefined): boolean {
  return !!s && isBackendJwt(s.access_token) && !isExpiredToken(s.access_token);
}

export function isNearExpiry(s: MaybeSession | null | undefined): boolean {
  const e = expOf(s);
  if (e === null) return true;
  return e <= nowS() + timings.expiryMarginS || e - nowS() <= timings.proactiveWindowS;
}

export function isSessionUsable(s: MaybeSession | null | undefined): boolean {
  return !!s && isBackendJwt(s.access_token) && (isSessionValid(s) || !!s.refresh_token);
}

export function isTransientAuthError(error: unknown): boolean {
  if (isConnectionPurgedError(error)) return true;
  if (typeof navigator !== "undefined" && navigator.onLine === false) return true;
  const message = error instanceof Error ? error.message : typeof error === "object" && error ? String((error as { message?: unknown }).message ?? "") : String(error ?? "");
  const m = message.toLowerCase();
  return ["fetch", "network", "timeout", "failed to fetch", "auth-token", "lock"].some((w) => m.includes(w));
}

export function storageKey(): string {
  return `sb-${backendHostname().split(".")[0]}-auth-token`;
}

/** The stored session if usable, else null. */
export function readStoredSession(): Session | null {
  try {
    const raw = window.localStorage.getItem(storageKey());
    if (!raw) return null;
    const parsed = JSON.parse(raw);
    const s = parsed && typeof parsed === "object" && "access_token" in parsed ? parsed : parsed?.currentSession;
    return isSessionUsable(s) ? (s as Session) : null;
  } catch {
    return null;
  }
}

export function removeStoredSessionKeys(): void {
  try {
    const keys: string[] = [];
    for (let i = 0; i < window.localStorage.length; i++) {
      const k = window.localStorage.key(i);
      if (k && k.startsWith("sb-")) keys.push(k);
    }
    for (const k of keys) window.localStorage.removeItem(k);
  } catch {
    /* storage unavailable */
  }
}

// ---- the active user and its serial chain ----
let activeUserId: string | null = null;
let chain: Promise<void> = Promise.resolve();

export function getActiveUserId(): string | null {
  return activeUserId;
}

export function setActiveUser(id: string | null): void {
  activeUserId = id;
  if (!isDesktopShell()) return;
  chain = chain.then(async () => {
    if (activeUserId !== id) return;
    try {
      await invoke("update_active_user", { userId: id ?? "" });
    } catch {
      /* swallowed; the chain goes on */
    }
  });
}

export function whenActiveUserSynced(): Promise<void> {
  return chain;
}

const quiet = (cmd: string, args?: Record<string, unknown>) => invoke(cmd, args).then(
  () => undefined,
  () => undefined,
);

// ---- refresh and current session ----
let refreshRun: Promise<Session | null> | null = null;

export function refreshSessionWithRetry(): Promise<Session | null> {
  if (refreshRun) return refreshRun;
  refreshRun = (async () => {
    for (let attempt = 0; attempt < 3; attempt++) {
      await sleep(timings.refreshPausesMs[attempt] ?? 1500);
      try {
        const { data } = await backendClient.auth.getSession();
        if (isSessionValid(data.session)) return data.session;
        const refreshed = await backendClient.auth.refreshSession();
        if (isSessionValid(refreshed.data.session)) return refreshed.data.session;
        const again = await backendClient.auth.getSession();
        if (isSessionValid(again.data.session)) return again.data.session;
      } catch {
        /* next attempt */
      }
    }
    return null;
  })().finally(() => {
    refreshRun = null;
  });
  return refreshRun;
}

export async function currentUsableSession(): Promise<Session | null> {
  let session: Session | null;
  try {
    const { data, error } = await backendClient.auth.getSession();
    if (error) throw error;
    session = data.session;
  } catch (e) {
    if (!isTransientAuthError(e)) return null;
    try {
      const again = await backendClient.auth.getSession();
      return isSessionValid(again.data.session) ? again.data.session : null;
    } catch {
      return null;
    }
  }
  if (!session?.access_token) return null;
  if (!session.refresh_token) return isSessionValid(session) ? session : null;
  if (!isSessionValid(session) || isNearExpiry(session)) {
    const refreshed = await refreshSessionWithRetry();
    if (refreshed) return refreshed;
    return isSessionValid(session) ? session : null;
  }
  return session;
}

// ---- hand-off to the native side ----
let lastHandedToken: string | null = null;
let syncRun: Promise<string | null> | null = null;

export function syncNativeToken(): Promise<string | null> {
  if (isOverlayWindow()) return Promise.resolve(null);
  if (syncRun) return syncRun;
  syncRun = (async () => {
    const user = activeUserId;
    const session = await currentUsableSession();
    await whenActiveUserSynced();
    if (activeUserId !== user) return null;
    if (session && session.user?.id !== user) return null;
    const token = session?.access_token ?? null;
    if (!token) {
      lastHandedToken = null;
      await quiet("update_auth_status", { status: false });
      if (activeUserId === user) await quiet("update_jwt", { token: "" });
      if (activeUserId === user) await quiet("ai_ws_disconnect");
      return null;
    }
    const differs = token !== lastHandedToken;
    lastHandedToken = token;
    await quiet("update_jwt", { token });
    if (activeUserId !== user) return null;
    await quiet("update_auth_status", { status: true });
    if (activeUserId !== user) return null;
    if (differs) await quiet("ai_ws_reauth");
    return token;
  })().finally(() => {
    syncRun = null;
  });
  return syncRun;
}

export async function mirrorAuthToNative(status: boolean, token: string): Promise<void> {
  const user = activeUserId;
  await whenActiveUserSynced();
  if (activeUserId !== user) return;
  await quiet("update_jwt", { token });
  if (activeUserId !== user) return;
  await quiet("update_auth_status", { status });
  if (status && activeUserId === user) await quiet("ai_ws_reauth");
}

// ---- watchdog ----
let lastRenewalNotice = 0;
function renewalFailedNotice(): void {
  if (Date.now() - lastRenewalNotice < timings.renewalNoticeMs) return;
  lastRenewalNotice = Date.now();
  emit("action-error", { text: RENEWAL_FAILED_TEXT }).catch(() => {});
}

const online = () => typeof navigator === "undefined" || navigator.onLine !== false;
const scheduleSync = () => window.dispatchEvent(new Event("quor-schedule-rust-jwt-sync"));

export type WatchdogFailure = "session_error" | "malformed_token" | "expired_no_refresh";

export async function sessionWatchdog(onFail: (reason: WatchdogFailure) => void): Promise<void> {
  let session: Session | null;
  try {
    const { data, error } = await backendClient.auth.getSession();
    if (error) throw error;
    session = data.session;
  } catch (e) {
    if (!isTransientAuthError(e)) onFail("session_error");
    return;
  }
  if (!session?.access_token) return;
  const refresh = async () => {
    const s = await refreshSessionWithRetry();
    if (s) scheduleSync();
    else if (online()) renewalFailedNotice();
  };
  if (!isBackendJwt(session.access_token)) {
    if (session.refresh_token) await refresh();
    else onFail("malformed_token");
    return;
  }
  if (!isNearExpiry(session)) {
    scheduleSync();
    return;
  }
  if (!session.refresh_token) return onFail("expired_no_refresh");
  await refresh();
}

// ---- profile checks ----
export type Verdict = true | false | "undecided";

export async function profileExists(userId: string): Promise<Verdict> {
  try {
    const { data, error } = await backendClient.from("users").select("id").eq("id", userId).single();
    if (error) {
      if (isConnectionPurgedError(error) || isTransientAuthError(error)) return "undecided";
      if ((error as { code?: string }).code === "PGRST116") return false;
      checkMandatoryUpdateError(error);
      return "undecided";
    }
    return data ? true : "undecided";
  } catch {
    return "undecided";
  }
}

export async function verifyProfileExists(userId: string): Promise<Verdict> {
  for (let i = 0; i < timings.profileAttempts; i++) {
    if (i > 0) await sleep(timings.profileGapMs);
    const v = await profileExists(userId);
    if (v !== "undecided") return v;
  }
  return "undecided";
}

// ---- native feature start ----
let lastStartedUser: string | null = null;

export async function startNativeFeatures(userId: string): Promise<void> {
  const user = activeUserId;
  if (user !== userId) return;
  await whenActiveUserSynced();
  if (activeUserId !== user || isOverlayWindow()) return;
  const changed = lastStartedUser !== user;
  if (changed) {
    if (activeUserId !== user) return;
    lastStartedUser = user;
    await quiet("set_hotkey_enabled", { enabled: false });
    if (activeUserId !== user) return;
  }
  await quiet("ai_ws_connect");
  if (changed && activeUserId === user) await quiet("ai_ws_reauth");
  if (changed) {
    if (activeUserId !== user) return;
    await quiet("refresh_voice_hotkeys");
  }
}

/** Shown on the sign-in page when the sign-out could not reach every device. */
export const SIGN_OUT_PARTIAL_KEY = "talvenor_sign_out_partial";
export const SIGN_OUT_PARTIAL_TEXT =
  "You are signed out on this device, but the server could not be reached to sign you out everywhere: other devices may still be signed in.";

/**
 * The backend's global sign-out, bounded by a short time-out. True when the backend confirmed it; false when
 * it failed or did not answer in time (the local sign-out goes on either way).
 */
export async function backendSignOutGlobal(): Promise<boolean> {
  try {
    const outcome = await Promise.race([
      backendClient.auth.signOut({ scope: "global" }).then(({ error }) => !error),
      sleep(timings.signOutTimeoutMs).then(() => false),
    ]);
    return outcome === true;
  } catch {
    return false;
  }
}

/**
 * The forced sign-out of `user` (null: nobody was signed in) once the session can no longer be trusted: the
 * voice chords go, an account that was deleted takes its local data with it, the backend signs the session
 * out everywhere, then `clearLocal` ends the session here. It acts only while `user` is the active user and
 * checks again after every wait, so a user who signed in meanwhile keeps their session. True when the local
 * session was ended.
 */
export async function forceSignOut(user: string | null, reason: string | undefined, clearLocal: () => Promise<void>): Promise<boolean> {
  if (activeUserId !== user) return false;
  if (user) {
    await quiet("clear_all_voice_hotkeys");
    if (reason === "account_deleted") {
      await quiet("clear_local_user_data", { userId: user });
      await quiet("clear_history_log", { userId: user });
    }
    if (activeUserId !== user) return false;
  }
  await backendSignOutGlobal();
  if (activeUserId !== user) return false;
  await clearLocal();
  return true;
}

/** Test hook. */
export function resetSessionModuleForTests(): void {
  activeUserId = null;
  chain = Promise.resolve();
  lastHandedToken = null;
  syncRun = null;
  refreshRun = null;
  lastStartedUser = null;
  lastRenewalNotice = 0;
}
