// The front end's side of the pre-update flush: before an update, or before a newer copy of the app
// takes over, the native side sends "pre-update-flush-required". Every registered flusher saves its
// state, the cloud sync pushes the user's data, and `ack_pre_update_flush` tells the native side.
import { invoke, isDesktopShell, listen, type UnlistenFn } from "../native/bridge";

export type PreUpdateFlusher = () => unknown;

const flushers = new Set<PreUpdateFlusher>();
let cloudFlush: (() => Promise<void>) | null = null;
let stopListening: UnlistenFn | null = null;

/** Adds a flusher (it saves its provider's state at once); returns the function that removes it. */
export function registerPreUpdateFlusher(flusher: PreUpdateFlusher): () => void {
  flushers.add(flusher);
  return () => void flushers.delete(flusher);
}

/** The cloud sync's pre-update push (it sends the "x-talvenor-pre-update-flush" header); null removes it. */
export function setPreUpdateCloudFlush(fn: (() => Promise<void>) | null): void {
  cloudFlush = fn;
}

/** Runs every flusher at the same time, then the cloud push, then acknowledges to the native side. */
export async function runPreUpdateFlush(): Promise<void> {
  await Promise.all(
    [...flushers].map(async (flusher) => {
      try {
        await flusher();
      } catch (e) {
        console.error("[PreUpdateFlush] flusher failed:", e);
      }
    }),
  );
  if (cloudFlush) {
    try {
      await cloudFlush();
    } catch (e) {
      console.error("[PreUpdateFlush] cloud sync flush failed:", e);
    }
  }
  if (isDesktopShell()) await invoke("ack_pre_update_flush").catch(() => {});
}

/** Starts answering "pre-update-flush-required" (inside the desktop program only, once at a time). */
export function listenPreUpdateFlushRequests(): void {
  if (!isDesktopShell() || stopListening) return;
  stopListening = listen("pre-update-flush-required", () => void runPreUpdateFlush());
}

export function stopPreUpdateFlushRequests(): void {
  const stop = stopListening;
  stopListening = null;
  stop?.();
}
