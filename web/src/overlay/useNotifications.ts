// The overlay's notifications: toasts (streamed answers among them), reminder alerts and the
// microphone notices.
import { useCallback, useEffect, useRef, useState } from "react";
import { emit, invoke, listen } from "../native/bridge";
import { answerDurationMs, deltaApplies, DuplicateGuard, formatLength, finalAnswerText } from "./format";
import { playSound, repeatSound } from "./sounds";
import { useSettings } from "../settings/SettingsProvider";
import { MOTION_MS } from "./useMotion";

export type ToastType = "info" | "error" | "success" | "assistant";
export interface Toast {
  id: number;
  message: string;
  title?: string;
  type: ToastType;
  durationMs: number;
  edgeAurora: boolean;
  streaming: boolean;
  exiting: boolean;
}
export interface ToastOptions {
  title?: string;
  durationMs?: number;
  edgeAurora?: boolean;
}
export interface ReminderAlert {
  id: string;
  label: string;
  scheduledAt: number;
  exiting: boolean;
}
export interface AudioDevice {
  id: string;
  name: string;
}

export const DEFAULT_TOAST_MS = 5000;
export const OFFLINE_TOAST_MS = 8000;
export const DEVICE_SETTLE_MS = 400;
export const GENERIC_ERROR = "Something went wrong on our end. Please try again.";
const OFFLINE_TEXT =
  "You have no internet connection. AI features cannot be used at this moment. In-app changes will be synced to cloud when you next have a connection.";

let counter = 0;
function toastId(): number {
  counter = (counter + 1) % 1000;
  return Date.now() * 1000 + counter;
}

const text = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" ? (v as Record<string, unknown>) : {});

export function useNotifications() {
  const { updateMicDevice } = useSettings();
  const [toasts, setToasts] = useState<Toast[]>([]);
  const toastsRef = useRef<Toast[]>([]);
  const dismissing = useRef(new Set<number>());
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());
  const guards = useRef({ error: new DuplicateGuard(), success: new DuplicateGuard() });
  const streams = useRef(new Map<string, number>());
  const queue = useRef<Promise<void>>(Promise.resolve());

  const [alerts, setAlerts] = useState<ReminderAlert[]>([]);
  const alertsRef = useRef<ReminderAlert[]>([]);
  const alertsDismissing = useRef(new Set<string>());

  const [noMicrophone, setNoMicrophone] = useState(false);
  const knownIds = useRef<string[] | null>(null);
  const stayIds = useRef(new Set<string>());
  const [offered, setOffered] = useState<AudioDevice | null>(null);
  const offeredRef = useRef<AudioDevice | null>(null);
  const [promptShown, setPromptShown] = useState(false);
  const [lastOffered, setLastOffered] = useState<AudioDevice | null>(null);

  const setToastList = (fn: (cur: Toast[]) => Toast[]) => {
    toastsRef.current = fn(toastsRef.current);
    setToasts(toastsRef.current);
  };
  const setAlertList = (fn: (cur: ReminderAlert[]) => ReminderAlert[]) => {
    alertsRef.current = fn(alertsRef.current);
    setAlerts(alertsRef.current);
  };

  const enqueue = useCallback((fn: () => void) => {
    queue.current = queue.current.then(() => {
      try {
        fn();
      } catch (e) {
        console.error("[overlay] addToast failed", e);
      }
    });
  }, []);

  const dismissToast = useCallback((id: number) => {
    if (dismissing.current.has(id)) return;
    dismissing.current.add(id);
    const t = timers.current.get(id);
    if (t) clearTimeout(t);
    timers.current.delete(id);
    setToastList((cur) => cur.map((x) => (x.id === id ? { ...x, exiting: true } : x)));
    setTimeout(() => {
      setToastList((cur) => cur.filter((x) => x.id !== id));
      dismissing.current.delete(id);
    }, MOTION_MS);
  }, []);

  const startTimer = useCallback(
    (id: number, ms: number) => {
      const old = timers.current.get(id);
      if (old) clearTimeout(old);
      timers.current.set(
        id,
        setTimeout(() => dismissToast(id), ms),
      );
    },
    [dismissToast],
  );

  const addToast = useCallback(
    (message: string, type: ToastType = "info", options: ToastOptions = {}) =>
      enqueue(() => {
        const now = Date.now();
        if (type === "error" && !guards.current.error.admit(message, now)) return;
        if (type === "success" && !guards.current.success.admit(message, now)) return;
        const durationMs = options.durationMs ?? (type === "assistant" ? answerDurationMs(message) : DEFAULT_TOAST_MS);
        const toast: Toast = {
          id: toastId(),
          message,
          title: options.title,
          type,
          durationMs,
          edgeAurora: options.edgeAurora ?? false,
          streaming: false,
          exiting: false,
        };
        setToastList((cur) => [...cur, toast]);
        playSound(type === "error" ? "error" : "notification");
        startTimer(toast.id, durationMs);
      }),
    [enqueue, startTimer],
  );

  // ---- streamed answers ----
  const liveStreamingToast = () => toastsRef.current.find((t) => t.streaming && !t.exiting);

  const beginStream = useCallback(
    (streamId: string) =>
      enqueue(() => {
        const live = liveStreamingToast();
        if (live) {
          streams.current.set(streamId, live.id);
          return;
        }
        const toast: Toast = {
          id: toastId(),
          message: "",
          type: "assistant",
          durationMs: 10000,
          edgeAurora: true,
          streaming: true,
          exiting: false,
        };
        streams.current.set(streamId, toast.id);
        setToastList((cur) => [...cur, toast]);
        playSound("notification");
      }),
    [enqueue],
  );

  const growStream = useCallback(
    (streamId: string, fullSoFar: string) =>
      enqueue(() => {
        const id = streams.current.get(streamId);
        const toast = toastsRef.current.find((t) => t.id === id);
        if (id === undefined || !toast) return;
        if (!deltaApplies(toast.message, fullSoFar)) return;
        setToastList((cur) => cur.map((t) => (t.id === id ? { ...t, message: fullSoFar } : t)));
      }),
    [enqueue],
  );

  const finishStream = useCallback(
    (streamId: string, final: string) => {
      const id = streams.current.get(streamId);
      const toast = toastsRef.current.find((t) => t.id === id);
      if (id === undefined || !toast) {
        if (final.trim() !== "") addToast(final, "assistant", { edgeAurora: true });
        return;
      }
      enqueue(() => {
        const result = finalAnswerText(toast.message, final);
        if (result === "") return;
        streams.current.delete(streamId);
        const durationMs = answerDurationMs(result);
        setToastList((cur) => cur.map((t) => (t.id === id ? { ...t, message: result, streaming: false, durationMs } : t)));
        startTimer(id, durationMs);
      });
    },
    [addToast, enqueue, startTimer],
  );

  const cancelStream = useCallback(
    (streamId: string) => {
      const id = streams.current.get(streamId);
      const toast = toastsRef.current.find((t) => t.id === id);
      if (toast && toast.message.trim() !== "") finishStream(streamId, toast.message);
    },
    [finishStream],
  );

  // ---- reminder alerts ----
  const addAlert = useCallback(
    (p: Record<string, unknown>) => {
      const id = text(p.id);
      if (!id || alertsRef.current.some((a) => a.id === id)) return;
      enqueue(() => {
        if (alertsRef.current.some((a) => a.id === id)) return;
        const scheduledAt = typeof p.scheduledAt === "number" ? p.scheduledAt : Date.now();
        setAlertList((cur) => [...cur, { id, label: text(p.label), scheduledAt, exiting: false }]);
      });
    },
    [enqueue],
  );

  const dismissAlert = useCallback((id: string) => {
    if (alertsDismissing.current.has(id)) return;
    alertsDismissing.current.add(id);
    emit("reminder-alert-dismissed", { id }).catch((e) => console.error("[overlay] dismiss emit failed", e));
    setAlertList((cur) => cur.map((a) => (a.id === id ? { ...a, exiting: true } : a)));
    setTimeout(() => {
      setAlertList((cur) => cur.filter((a) => a.id !== id));
      alertsDismissing.current.delete(id);
    }, MOTION_MS);
  }, []);

  const anyAlert = alerts.length > 0;
  useEffect(() => {
    if (!anyAlert) return;
    return repeatSound("reminder", 2000);
  }, [anyAlert]);

  // ---- microphone notices ----
  const offer = (d: AudioDevice | null) => {
    offeredRef.current = d;
    setOffered(d);
    if (d) {
      setLastOffered(d);
      setPromptShown(true);
    }
  };
  const withdraw = useCallback(() => {
    if (!offeredRef.current) return;
    offer(null);
    setTimeout(() => setPromptShown(offeredRef.current !== null), MOTION_MS);
  }, []);

  const handleDevices = useCallback(
    (devices: AudioDevice[]) => {
      const ids = devices.map((d) => d.id);
      setNoMicrophone(devices.length === 0);
      const known = knownIds.current;
      if (known) {
        for (const id of [...stayIds.current]) if (known.includes(id) && !ids.includes(id)) stayIds.current.delete(id);
        const fresh = devices.find((d) => !known.includes(d.id));
        if (fresh && offeredRef.current?.id !== fresh.id && !stayIds.current.has(fresh.id)) {
          offer({ id: fresh.id, name: fresh.name || fresh.id });
        }
        const cur = offeredRef.current;
        if (cur && known.includes(cur.id) && !ids.includes(cur.id)) withdraw();
      }
      knownIds.current = ids;
    },
    [withdraw],
  );

  const switchDevice = useCallback(() => {
    const d = offeredRef.current;
    if (!d) return;
    void updateMicDevice(d.id);
    invoke("set_selected_input_device", { deviceId: d.id }).catch((e) =>
      console.error("[overlay] set_selected_input_device failed", e),
    );
    emit("mic-device-changed", { id: d.id }).catch((e) => console.error("[overlay] mic-device-changed failed", e));
    withdraw();
  }, [updateMicDevice, withdraw]);

  const stay = useCallback(() => {
    const d = offeredRef.current;
    if (!d) return;
    stayIds.current.add(d.id);
    withdraw();
  }, [withdraw]);

  // ---- events ----
  useEffect(() => {
    const offs = [
      listen("ai-answer-start", (e) => beginStream(text(obj(e.payload).id))),
      listen("ai-answer-delta", (e) => growStream(text(obj(e.payload).id), text(obj(e.payload).fullSoFar))),
      listen("ai-answer-complete", (e) => finishStream(text(obj(e.payload).id), text(obj(e.payload).message))),
      listen("ai-answer-cancel", (e) => cancelStream(text(obj(e.payload).id))),
      listen("ai-answer", (e) =>
        addToast(typeof e.payload === "string" ? e.payload : text(obj(e.payload).message), "assistant", {
          edgeAurora: true,
        }),
      ),
      listen("action-error", (e) => addToast(text(obj(e.payload).text) || GENERIC_ERROR, "error")),
      listen("connection-offline", (e) =>
        addToast(text(obj(e.payload).text) || OFFLINE_TEXT, "info", {
          title: text(obj(e.payload).title) || "No connection",
          durationMs: OFFLINE_TOAST_MS,
        }),
      ),
      listen("action-notice", (e) => addToast(text(obj(e.payload).text), "success")),
      listen("context-summarized-notice", (e) =>
        addToast(text(obj(e.payload).text) || "Chat context was summarized.", "info"),
      ),
      listen("action-set-reminder", (e) => addToast(`Reminder set: ${text(obj(e.payload).text)}`, "success")),
      listen("action-set-timer", (e) => {
        const s = Number(obj(e.payload).seconds);
        addToast(`Timer started: ${formatLength(Number.isFinite(s) ? s : 0)}`, "success");
      }),
      listen("action-start-stopwatch", () => addToast("Stopwatch started", "success")),
      listen("action-add-scratchpad", () => addToast("Added to Scratchpad", "success")),
      listen("dictionary-entry-added", (e) => {
        const p = obj(e.payload);
        addToast(`${p.updated === true ? "Learned definition" : "Learned"}: ${text(p.word)}`, "success");
      }),
      listen("reminder-fired", (e) => addAlert(obj(e.payload))),
    ];
    let settle: ReturnType<typeof setTimeout> | null = null;
    offs.push(
      listen("audio-devices-changed", (e) => {
        const list = obj(e.payload).devices;
        if (settle) clearTimeout(settle);
        settle = setTimeout(() => {
          const devices = Array.isArray(list)
            ? list.map((d) => ({ id: text(obj(d).id), name: text(obj(d).name) }))
            : [];
          handleDevices(devices);
        }, DEVICE_SETTLE_MS);
      }),
    );
    invoke<AudioDevice[]>("list_input_devices")
      .then((list) => {
        if (!Array.isArray(list)) return;
        setNoMicrophone(list.length === 0);
        knownIds.current = list.map((d) => d.id);
      })
      .catch(() => {});
    return () => {
      offs.forEach((off) => off());
      if (settle) clearTimeout(settle);
    };
  }, [addAlert, addToast, beginStream, cancelStream, finishStream, growStream, handleDevices]);

  useEffect(
    () => () => {
      timers.current.forEach((t) => clearTimeout(t));
    },
    [],
  );

  return {
    toasts,
    addToast,
    dismissToast,
    alerts,
    dismissAlert,
    noMicrophone,
    offered,
    lastOffered,
    promptShown,
    switchDevice,
    stay,
  };
}
