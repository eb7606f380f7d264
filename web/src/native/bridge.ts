// The page's side of the native bridge: named commands, events from the native side and between the
// windows, and the label of the window this page lives in.

export interface NativeEvent<T = unknown> {
  event: string;
  payload: T;
}
export type UnlistenFn = () => void;

export interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: NativeEvent) => void): UnlistenFn;
  emit(event: string, payload?: unknown): Promise<unknown>;
  emitTo(target: string, event: string, payload?: unknown): Promise<unknown>;
  windowLabel: string;
}

declare global {
  interface Window {
    __TALVENOR__?: NativeBridge;
  }
}

function bridge(): NativeBridge | undefined {
  return typeof window !== "undefined" ? window.__TALVENOR__ : undefined;
}

/** True inside the desktop program (the native bridge is present). */
export function isDesktopShell(): boolean {
  return bridge() !== undefined;
}

/** Invokes a native command. Rejects with the command's error text. */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject("the native bridge is not available");
  return b.invoke(cmd, args ?? {}) as Promise<T>;
}

/** Listens to an event of the native side or of another window; returns the function that stops it. */
export function listen<T = unknown>(event: string, handler: (e: NativeEvent<T>) => void): UnlistenFn {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(event, handler as (e: NativeEvent) => void);
}

/** Emits an event to every window and to the native side. */
export function emit(event: string, payload?: unknown): Promise<void> {
  const b = bridge();
  if (!b) return Promise.resolve();
  return b.emit(event, payload).then(() => undefined);
}

/** Emits an event to one window. */
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  const b = bridge();
  if (!b) return Promise.resolve();
  return b.emitTo(target, event, payload).then(() => undefined);
}

/** The label of the current window ("main", "overlay"); "main" outside the desktop program. */
export function currentWindowLabel(): string {
  return bridge()?.windowLabel ?? "main";
}

export function isOverlayWindow(): boolean {
  return currentWindowLabel() === "overlay";
}

/** The version the program was built with. */
export const APP_VERSION: string = __APP_VERSION__;
