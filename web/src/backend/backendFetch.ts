// Every request the page sends to the backend goes through backendFetch: it adds the client's
// version, refuses requests while offline or in maintenance, aborts those in flight when the
// connection drops or maintenance begins, and watches each backend reply for the mandatory
// update and maintenance signals.
import { emit, invoke, isDesktopShell } from "../native/bridge";
import { backendHost } from "./config";
import {
  isAppVersionOutdatedError,
  isServerDown,
  responseIndicatesServerDown,
  registerPurge,
  responseRequiresMandatoryUpdate,
  reportServerDown,
  triggerMandatoryUpdateFlow,
} from "./serverStatus";

export const PURGE_TEXT = "The connection request was purged due to a connection discrepency. Please retry.";
export const OFFLINE_NOTICE = {
  title: "No connection",
  text: "You have no internet connection. AI features cannot be used at this moment. In-app changes will be synced to cloud when you next have a connection.",
};
export const SWEEP_MS = 1500;

export class ConnectionPurgedError extends Error {
  constructor() {
    super(PURGE_TEXT);
    this.name = "ConnectionPurgedError";
  }
}

export class ServerDownRequestError extends Error {
  constructor() {
    super("We're unable to process your request at this time.");
    this.name = "ServerDownRequestError";
  }
}

// ---- module state ----
const pending = new Set<AbortController>();
let sweepTimer: ReturnType<typeof setInterval> | null = null;
let offline = false;
let hasBeenOnline = false;
let cachedVersion: string | null = null;
let versionLookup: Promise<string> | null = null;

function purgeReason(): DOMException {
  return new DOMException(PURGE_TEXT, "AbortError");
}

function abortAll(): void {
  for (const c of pending) if (!c.signal.aborted) c.abort(purgeReason());
  pending.clear();
  stopSweep();
}

function stopSweep(): void {
  if (sweepTimer !== null) {
    clearInterval(sweepTimer);
    sweepTimer = null;
  }
}

function addPending(c: AbortController): void {
  pending.add(c);
  if (sweepTimer === null) {
    sweepTimer = setInterval(() => {
      if (offline && pending.size > 0) abortAll();
    }, SWEEP_MS);
  }
}

function removePending(c: AbortController): void {
  pending.delete(c);
  if (pending.size === 0) stopSweep();
}

export function purgePendingRequests(): void {
  if (pending.size === 0) return;
  abortAll();
}
registerPurge(purgePendingRequests);

export function setNetworkOnline(online: boolean): void {
  if (online) {
    offline = false;
    hasBeenOnline = true;
    return;
  }
  const change = hasBeenOnline && !offline;
  offline = true;
  purgePendingRequests();
  if (change && isDesktopShell()) emit("connection-offline", OFFLINE_NOTICE).catch(() => {});
}

export function isNetworkOnline(): boolean {
  return !offline && !(typeof navigator !== "undefined" && navigator.onLine === false);
}

export function getClientAppVersion(): Promise<string> {
  if (cachedVersion !== null) return Promise.resolve(cachedVersion);
  if (!versionLookup) {
    const lookup: Promise<string> = isDesktopShell() ? invoke<string>("get_app_version").then((v) => String(v)) : Promise.reject(new Error("outside the desktop shell"));
    versionLookup = lookup.then(
      (v) => (cachedVersion = v),
      () => (cachedVersion = "0.0.0"),
    );
  }
  return versionLookup;
}

export function isConnectionPurgedError(error: unknown): boolean {
  if (error instanceof ConnectionPurgedError) return true;
  let message: unknown;
  if (error instanceof Error) message = error.message;
  else if (typeof error === "object" && error !== null) message = (error as { message?: unknown }).message;
  return typeof message === "string" && message.includes(PURGE_TEXT);
}

export async function runPurgeable<T>(task: (signal: AbortSignal) => Promise<T>): Promise<T> {
  if (isServerDown()) throw new ServerDownRequestError();
  if (offline) throw new ConnectionPurgedError();
  const controller = new AbortController();
  addPending(controller);
  try {
    let result: T;
    try {
      result = await task(controller.signal);
    } catch (e) {
      if (controller.signal.aborted || isConnectionPurgedError(e)) throw new ConnectionPurgedError();
      throw e;
    }
    if (controller.signal.aborted) throw new ConnectionPurgedError();
    return result;
  } finally {
    removePending(controller);
  }
}

export function combineAbortSignals(register: AbortSignal, caller?: AbortSignal | null): AbortSignal {
  if (!caller || register.aborted) return register;
  if (caller.aborted) return caller;
  const both = new AbortController();
  const onRegister = () => both.abort(register.reason);
  const onCaller = () => both.abort(caller.reason);
  register.addEventListener("abort", onRegister, { once: true });
  caller.addEventListener("abort", onCaller, { once: true });
  return both.signal;
}

function urlOf(input: RequestInfo | URL): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

export function isBackendUrl(input: RequestInfo | URL): boolean {
  const host = backendHost();
  if (!host) return false;
  const text = urlOf(input);
  try {
    return new URL(text).host === host;
  } catch {
    return text.includes(host);
  }
}

function headerValue(headers: HeadersInit | undefined, name: string): string | null {
  if (!headers) return null;
  return new Headers(headers).get(name);
}

export async function backendFetch(input: RequestInfo | URL, options?: RequestInit): Promise<Response> {
  const backend = isBackendUrl(input);
  let init: RequestInit = { ...(options ?? {}) };
  if (backend) {
    const version = await getClientAppVersion();
    const headers = new Headers(input instanceof Request ? input.headers : undefined);
    new Headers(options?.headers).forEach((v, k) => headers.set(k, v));
    headers.set("x-talvenor-app-version", version);
    init = { ...init, headers };
  }
  const callerSignal = options?.signal ?? (input instanceof Request ? input.signal : undefined);
  const response = await runPurgeable((signal) => fetch(input, { ...init, signal: combineAbortSignals(signal, callerSignal) }));
  if (backend && headerValue(init.headers, "x-talvenor-pre-update-flush") !== "1") {
    void responseRequiresMandatoryUpdate(response).then((yes) => {
      if (yes) void triggerMandatoryUpdateFlow();
    });
    void responseIndicatesServerDown(response).then((yes) => {
      if (yes) void reportServerDown(true);
    });
  }
  return response;
}

export function invokePurgeable<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  if (cmd !== "server_time_ms") return invoke<T>(cmd, args);
  return runPurgeable(
    (signal) =>
      new Promise<T>((resolve, reject) => {
        if (signal.aborted) return reject(new ConnectionPurgedError());
        const onAbort = () => reject(new ConnectionPurgedError());
        signal.addEventListener("abort", onAbort, { once: true });
        invoke<T>(cmd, args).then(
          (v) => {
            signal.removeEventListener("abort", onAbort);
            resolve(v);
          },
          (e) => {
            signal.removeEventListener("abort", onAbort);
            reject(e);
          },
        );
      }),
  );
}

export function checkMandatoryUpdateError(error: unknown): void {
  if (isAppVersionOutdatedError(error)) void triggerMandatoryUpdateFlow();
}

let authChain: Promise<unknown> = Promise.resolve();
/** Runs session operations one after another, in call order; name and time-out are not used. */
export function serialAuthLock<R>(_name: string, _timeout: number, operation: () => Promise<R>): Promise<R> {
  const run = authChain.then(operation, operation);
  authChain = run.then(
    () => undefined,
    () => undefined,
  );
  return run;
}

/** Test hook: back to the state at load (the version cache included). */
export function resetBackendFetchForTests(): void {
  for (const c of pending) c.abort(purgeReason());
  pending.clear();
  stopSweep();
  offline = false;
  hasBeenOnline = false;
  cachedVersion = null;
  versionLookup = null;
}

export function pendingRequestCount(): number {
  return pending.size;
}
