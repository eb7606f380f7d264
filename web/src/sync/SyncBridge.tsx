// Connects the sync module to the page: the session's user, the connectivity verdict, the
// providers' data and the native flush and correction events. Main window only.
import { useEffect, useRef } from "react";
import { isOverlayWindow, listen } from "../native/bridge";
import { isServerDown } from "../backend/serverStatus";
import { setPreUpdateCloudFlush } from "../updates/preUpdateFlush";
import { useSettings } from "../settings/SettingsProvider";
import * as sync from "./sync";
import type { Bucket, HydrateOptions } from "./sync";

/**
 * The stores of scratchpad, reminders, dictionary, prompts, timers and metrics plug in here when
 * they are mounted; until then the bucket's other parts are carried through unchanged from what
 * the session start applied, so a settings change never pushes them away.
 */
export interface SyncStores {
  data?: BucketData;
  hydrateQuorState?: (partial: Record<string, unknown>, options?: Record<string, unknown>) => void;
  hydrateTimersState?: (state: unknown) => void;
  hydrateMetrics?: (metrics: unknown, prompts: unknown[]) => void;
  syncTodayVoiceStats?: (prompts: unknown[]) => void;
}

export interface BucketData {
  scratchpadText: string;
  reminders: unknown[];
  dictionaryEntries: unknown[];
  /** Words the user removed; kept in the local backup so an older copy cannot bring them back. */
  dictionaryDeletedWords?: string[];
  todayPrompts: Bucket["todayPrompts"];
  timersState?: Bucket["timersState"];
  metrics?: Bucket["metrics"];
}

const EMPTY: BucketData = {
  scratchpadText: "",
  reminders: [],
  dictionaryEntries: [],
  dictionaryDeletedWords: [],
  todayPrompts: [],
  timersState: { timers: [], stopwatch: { elapsedMs: 0, startedAt: null, running: false } },
  metrics: {},
};

export function SyncBridge({ userId, online, stores = {} }: { userId: string | null; online: boolean; stores?: SyncStores }) {
  if (isOverlayWindow()) return null;
  return <SyncBridgeInner userId={userId} online={online} stores={stores} />;
}

function SyncBridgeInner({ userId, online, stores }: { userId: string | null; online: boolean; stores: SyncStores }) {
  const { settings, loaded, hydrateSettings } = useSettings();
  const carried = useRef<BucketData>(EMPTY);
  const storesRef = useRef(stores);
  storesRef.current = stores;
  const hydrateRef = useRef(hydrateSettings);
  hydrateRef.current = hydrateSettings;
  const lastStarted = useRef<string | null>(null);
  const prevSettings = useRef<unknown>(null);
  const prevOnline = useRef(online);
  // The bucket of the latest change, sent again when a session start applied nothing.
  const latest = useRef<Bucket | null>(null);

  useEffect(() => {
    sync.initServerDownSyncGuard();
    setPreUpdateCloudFlush(() => sync.flushForMandatoryUpdate());
    return () => {
      setPreUpdateCloudFlush(null);
      lastStarted.current = null;
      sync.onSessionEnd();
    };
  }, []);

  useEffect(() => {
    sync.setHydrateCallback((bucket: Bucket, options?: HydrateOptions) => {
      const s = storesRef.current;
      if (options?.syncCorrection) {
        const partial: Record<string, unknown> = {};
        if (Array.isArray(bucket.todayPrompts)) partial.todayPrompts = bucket.todayPrompts;
        if (Array.isArray(bucket.dictionaryEntries)) partial.dictionaryEntries = bucket.dictionaryEntries;
        carried.current = { ...carried.current, ...partial };
        s.hydrateQuorState?.(partial);
        if (bucket.settings) hydrateRef.current(bucket.settings);
        return;
      }
      const cloudSettings = bucket.settings;
      carried.current = {
        scratchpadText: bucket.scratchpadText,
        reminders: bucket.reminders,
        dictionaryEntries: bucket.dictionaryEntries,
        dictionaryDeletedWords: Array.isArray(bucket.dictionaryDeletedWords) ? (bucket.dictionaryDeletedWords as string[]) : [],
        todayPrompts: bucket.todayPrompts,
        timersState: bucket.timersState,
        metrics: bucket.metrics,
      };
      s.hydrateQuorState?.({
        scratchpadText: bucket.scratchpadText,
        reminders: bucket.reminders,
        ...(Array.isArray(bucket.dictionaryDeletedWords) ? { dictionaryDeletedWords: bucket.dictionaryDeletedWords } : {}),
        dictionaryEntries: bucket.dictionaryEntries,
        todayPrompts: bucket.todayPrompts,
      });
      if (options?.includeTimers !== false && bucket.timersState) s.hydrateTimersState?.(bucket.timersState);
      if (bucket.metrics && Object.keys(bucket.metrics).length > 0) s.hydrateMetrics?.(bucket.metrics, bucket.todayPrompts ?? []);
      if (cloudSettings) hydrateRef.current(cloudSettings);
    });
    return () => sync.setHydrateCallback(null);
  }, []);

  useEffect(() => {
    sync.setOnline(online);
    if (online && !prevOnline.current && userId && !isServerDown()) void sync.flush();
    prevOnline.current = online;
  }, [online, userId]);

  useEffect(() => {
    if (!userId) {
      if (lastStarted.current !== null) {
        lastStarted.current = null;
        sync.onSessionEnd();
      }
      return;
    }
    if (lastStarted.current === userId) return;
    lastStarted.current = userId;
    carried.current = EMPTY;
    latest.current = null;
    sync
      .onSessionStart(userId)
      .then((applied) => {
        // Changes made while the start ran were not taken; without an applied bucket nothing
        // else would bring them (for a new user: the first settings record).
        if (!applied && lastStarted.current === userId && latest.current) sync.notifyChange(latest.current, { immediate: true });
      })
      .catch((e) => console.error("[Sync] onSessionStart failed:", e));
  }, [userId]);

  const data = stores.data;
  useEffect(() => {
    if (data?.todayPrompts && data.todayPrompts.length > 0) storesRef.current.syncTodayVoiceStats?.(data.todayPrompts);
  }, [data?.todayPrompts]);

  useEffect(() => {
    // Until the user's record is loaded the provider shows the defaults, which are nobody's settings.
    if (!userId || !loaded) return;
    const base: BucketData = data ? { ...carried.current, ...data } : carried.current;
    const immediate = prevSettings.current !== settings;
    prevSettings.current = settings;
    const bucket: Bucket = {
      scratchpadText: base.scratchpadText,
      reminders: base.reminders,
      dictionaryEntries: base.dictionaryEntries,
      dictionaryDeletedWords: base.dictionaryDeletedWords ?? [],
      todayPrompts: base.todayPrompts ?? [],
      timersState: base.timersState,
      metrics: base.metrics,
      settings: settings as unknown as Record<string, unknown>,
    };
    latest.current = bucket;
    sync.notifyChange(bucket, { immediate });
  }, [userId, loaded, data, settings]);

  useEffect(() => {
    const a = listen<{ bucket?: Record<string, unknown> }>("sync-correction", (e) => {
      const b = e.payload?.bucket;
      if (!b || typeof b !== "object") return;
      if (Array.isArray(b.dictionaryEntries)) {
        carried.current = { ...carried.current, dictionaryEntries: b.dictionaryEntries };
        storesRef.current.hydrateQuorState?.({ dictionaryEntries: b.dictionaryEntries });
      }
      if (b.settings && typeof b.settings === "object") hydrateRef.current(b.settings as Record<string, unknown>);
    });
    const c = listen("quor-sync-flush-now", () => sync.flushSync());
    const onHidden = () => {
      if (document.visibilityState === "hidden") sync.flushSync();
    };
    const onUnload = () => sync.flushSync();
    document.addEventListener("visibilitychange", onHidden);
    window.addEventListener("beforeunload", onUnload);
    return () => {
      a();
      c();
      document.removeEventListener("visibilitychange", onHidden);
      window.removeEventListener("beforeunload", onUnload);
    };
  }, []);

  return null;
}
