// A password recovery in progress: the code was verified (which signs the user in) but the new
// password is not set yet. The shell keeps the sign-in layer until it is.
import { useSyncExternalStore } from "react";

let pending = false;
const listeners = new Set<() => void>();

export function setRecoveryPending(v: boolean): void {
  if (pending === v) return;
  pending = v;
  listeners.forEach((l) => l());
}

export function isRecoveryPending(): boolean {
  return pending;
}

export function useRecoveryPending(): boolean {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => pending,
  );
}
