// The signed-in user's usage metrics and the listener that feeds them from window events.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { listen } from "../native/bridge";
import { RecordInteractionContext } from "../settings/controls";
import {
  applyVoicePrompts,
  defaultMetrics,
  hydratedMetrics,
  metricsTimings,
  reconciledMetrics,
  recordFeatureUseIn,
  recordInteractionIn,
  serverNow,
  type PromptLike,
  type UsageMetrics,
} from "./metrics";

export interface MetricsValue {
  metrics: UsageMetrics;
  recordVoicePrompt: (entry: PromptLike) => void;
  syncTodayVoiceStats: (entries: readonly unknown[]) => void;
  recordInteraction: () => void;
  recordFeatureUse: (key: string) => void;
  hydrateMetrics: (stored: unknown, prompts?: readonly unknown[]) => void;
  reconcileMetrics: () => void;
}

const MetricsContext = createContext<MetricsValue | null>(null);

export function useMetrics(): MetricsValue {
  const v = useContext(MetricsContext);
  if (!v) throw new Error("useMetrics must be used within MetricsProvider");
  return v;
}

export function MetricsProvider({ children }: { children?: ReactNode }) {
  const [metrics, setMetrics] = useState<UsageMetrics>(defaultMetrics);
  const ref = useRef(metrics);
  const apply = useCallback((fn: (m: UsageMetrics) => UsageMetrics) => {
    const next = fn(ref.current);
    if (next === ref.current) return;
    ref.current = next;
    setMetrics(next);
  }, []);

  const recordVoicePrompt = useCallback((entry: PromptLike) => apply((m) => applyVoicePrompts(m, [entry], serverNow(), false)), [apply]);
  const syncTodayVoiceStats = useCallback(
    (entries: readonly unknown[]) => {
      if (!Array.isArray(entries) || entries.length === 0) return;
      apply((m) => applyVoicePrompts(m, entries as PromptLike[], serverNow(), true));
    },
    [apply],
  );
  const recordInteraction = useCallback(() => apply((m) => recordInteractionIn(m, serverNow())), [apply]);
  const recordFeatureUse = useCallback((key: string) => apply((m) => recordFeatureUseIn(m, key)), [apply]);
  const reconcileMetrics = useCallback(() => apply((m) => reconciledMetrics(m, serverNow())), [apply]);
  const hydrateMetrics = useCallback(
    (stored: unknown, prompts: readonly unknown[] = []) => {
      const h = hydratedMetrics(stored, serverNow());
      if (!h) return;
      apply(() => h);
      if (Array.isArray(prompts) && prompts.length > 0) syncTodayVoiceStats(prompts);
    },
    [apply, syncTodayVoiceStats],
  );

  useEffect(() => {
    const t = setInterval(reconcileMetrics, metricsTimings.reconcileMs);
    const onVisibility = () => {
      if (document.visibilityState === "visible") reconcileMetrics();
    };
    window.addEventListener("focus", reconcileMetrics);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      clearInterval(t);
      window.removeEventListener("focus", reconcileMetrics);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [reconcileMetrics]);

  const value = useMemo<MetricsValue>(
    () => ({ metrics, recordVoicePrompt, syncTodayVoiceStats, recordInteraction, recordFeatureUse, hydrateMetrics, reconcileMetrics }),
    [metrics, recordVoicePrompt, syncTodayVoiceStats, recordInteraction, recordFeatureUse, hydrateMetrics, reconcileMetrics],
  );
  return (
    <MetricsContext.Provider value={value}>
      <RecordInteractionContext.Provider value={recordInteraction}>{children}</RecordInteractionContext.Provider>
    </MetricsContext.Provider>
  );
}

/** Counts voice prompts and feature uses that the native side and the store announce. */
export function MetricsBridge() {
  const { recordVoicePrompt, recordInteraction, recordFeatureUse } = useMetrics();
  const ops = useRef({ recordVoicePrompt, recordInteraction, recordFeatureUse });
  ops.current = { recordVoicePrompt, recordInteraction, recordFeatureUse };
  useEffect(() => {
    const a = listen<unknown>("new-prompt-entry", (e) => {
      const p = e.payload;
      if (typeof p === "string") ops.current.recordInteraction();
      else if (p && typeof p === "object") ops.current.recordVoicePrompt(p as PromptLike);
    });
    const b = listen<{ key?: unknown }>("metric-feature-use", (e) => ops.current.recordFeatureUse(String(e.payload?.key ?? "")));
    return () => {
      a();
      b();
    };
  }, []);
  return null;
}
