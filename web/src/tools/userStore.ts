// Loading and saving one store's record for the user whose data it holds, shared by the providers that
// keep a per-user file on the native side.
import { useCallback, useRef } from "react";
import { invoke } from "../native/bridge";

/**
 * Reads a user's stored record with the native command `command` ({ userId }). An object reply is the
 * record; anything else, or a failure (logged with `failedText`), gives null.
 */
export function loadUserRecord(command: string, userId: string, failedText: string): Promise<Record<string, unknown> | null> {
  return invoke<unknown>(command, { userId }).then(
    (reply) => (reply && typeof reply === "object" && !Array.isArray(reply) ? (reply as Record<string, unknown>) : null),
    (e) => {
      console.error(failedText, e);
      return null;
    },
  );
}

export interface UserSaveOptions {
  /** The user whose data the store holds now; null: nothing is written. */
  owner: () => string | null;
  /** Writes the store's current data for `userId`. */
  write: (userId: string) => Promise<unknown>;
  /** Logged with the error when a write fails. */
  failedText: string;
  /** How long `scheduleSave` waits after its last call. */
  delayMs: () => number;
}

/**
 * A store's saving: `saveNow` writes at once for the owner (dropping a pending save), `scheduleSave` writes
 * `delayMs` after its last call, `cancelSave` drops a pending save and `savePending` tells whether one waits.
 */
export function useUserSave(options: UserSaveOptions) {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const opts = useRef(options);
  opts.current = options;

  const cancelSave = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  }, []);

  const saveNow = useCallback((): Promise<void> => {
    cancelSave();
    const { owner, write, failedText } = opts.current;
    const user = owner();
    if (!user) return Promise.resolve();
    return write(user).then(
      () => undefined,
      (e) => console.error(failedText, e),
    );
  }, [cancelSave]);

  const scheduleSave = useCallback(() => {
    cancelSave();
    timer.current = setTimeout(() => void saveNow(), opts.current.delayMs());
  }, [cancelSave, saveNow]);

  const savePending = useCallback(() => timer.current !== null, []);

  return { saveNow, scheduleSave, cancelSave, savePending };
}
