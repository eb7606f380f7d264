// The notification column: toasts, reminder alerts and the microphone notices.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { EdgeAurora } from "./EdgeAurora";
import { formatTimeAgo } from "./format";
import { useEntered } from "./useMotion";
import type { AudioDevice, ReminderAlert, Toast } from "./useNotifications";

const PROGRESS_COLORS: Record<Toast["type"], string> = {
  error: "rgba(248,113,113,0.7)",
  success: "rgba(52,211,153,0.7)",
  assistant: "#000000",
  info: "rgba(255,255,255,0.6)",
};
const TITLES: Record<Toast["type"], string> = {
  error: "Action Failed",
  success: "Success",
  assistant: "Assistant",
  info: "Notice",
};

function Motion({ exiting, className, children }: { exiting: boolean; className: string; children: ReactNode }) {
  const entered = useEntered();
  return <div className={`overlay-motion ${className}${entered && !exiting ? " is-in" : ""}${exiting ? " is-out" : ""}`}>{children}</div>;
}

/** Splits a text into word and space runs keyed by their offsets. */
export function textRuns(text: string): { start: number; text: string; space: boolean }[] {
  const out: { start: number; text: string; space: boolean }[] = [];
  const re = /\s+|\S+/g;
  let m: RegExpExecArray | null;
  while ((m = re.exec(text))) out.push({ start: m.index, text: m[0], space: /^\s/.test(m[0]) });
  return out;
}

/** An answer's text, new words fading in as it grows. */
export function StreamedAnswerText({ text }: { text: string }) {
  const drawn = useRef(0);
  const marked = useRef(new Set<number>());
  if (text.length < drawn.current) marked.current.clear();
  const runs = textRuns(text);
  for (const r of runs) if (!r.space && r.start >= drawn.current && drawn.current > 0) marked.current.add(r.start);
  useEffect(() => {
    drawn.current = text.length;
  });
  if (text === "") return <span className="streamed-answer">…</span>;
  return (
    <span className="streamed-answer">
      {runs.map((r) =>
        r.space ? (
          <span key={r.start}>{r.text}</span>
        ) : (
          <span key={r.start} className={marked.current.has(r.start) ? "word-fade-in" : undefined}>
            {r.text}
          </span>
        ),
      )}
    </span>
  );
}

function ToastCard({ toast, onClose }: { toast: Toast; onClose: () => void }) {
  const [grow, setGrow] = useState(false);
  useEffect(() => {
    if (toast.streaming) return setGrow(false);
    const r = requestAnimationFrame(() => setGrow(true));
    return () => cancelAnimationFrame(r);
  }, [toast.streaming, toast.durationMs]);
  return (
    <Motion exiting={toast.exiting} className="overlay-toast-motion">
      <div className={`overlay-toast-shell overlay-hit-target toast-${toast.type}`} data-testid="overlay-toast" role="status">
        {toast.edgeAurora && <EdgeAurora active variant="toast" lifecycle="timed" stickMs={1800} runMs={1800} fadeMs={600} />}
        <div
          className="toast-progress"
          style={{
            background: PROGRESS_COLORS[toast.type],
            width: grow && !toast.streaming ? "100%" : "0%",
            transition: grow && !toast.streaming ? `width ${toast.durationMs}ms linear` : "none",
          }}
        />
        <div className="toast-wave" aria-hidden="true" />
        <div className="toast-icon" aria-hidden="true">
          {toast.type === "error" ? "⊗" : "✓"}
        </div>
        <div className="toast-body">
          <div className="toast-title">{toast.title ?? TITLES[toast.type]}</div>
          <div className="toast-message">
            {toast.type === "assistant" ? <StreamedAnswerText text={toast.message} /> : toast.message}
          </div>
        </div>
        <button type="button" className="toast-close" aria-label="Close" onClick={onClose}>
          ×
        </button>
      </div>
    </Motion>
  );
}

function AlertCard({ alert, now, onClose }: { alert: ReminderAlert; now: number; onClose: () => void }) {
  return (
    <Motion exiting={alert.exiting} className="overlay-alert-motion">
      <div className="overlay-reminder overlay-hit-target" data-testid="overlay-reminder">
        <div className="reminder-bell" aria-hidden="true">🔔</div>
        <div className="reminder-body">
          <div className="reminder-head">
            <span className="reminder-kind">Reminder</span>
            <span className="reminder-time">{formatTimeAgo(alert.scheduledAt, now)}</span>
          </div>
          <div className="reminder-label">{alert.label}</div>
        </div>
        <button type="button" className="reminder-close" aria-label="Close reminder" onClick={onClose}>
          ×
        </button>
      </div>
    </Motion>
  );
}

export interface NotificationLayerProps {
  toasts: Toast[];
  onDismissToast: (id: number) => void;
  alerts: ReminderAlert[];
  onDismissAlert: (id: string) => void;
  noMicrophone: boolean;
  offered: AudioDevice | null;
  lastOffered: AudioDevice | null;
  promptShown: boolean;
  onSwitch: () => void;
  onStay: () => void;
}

export function NotificationLayer(p: NotificationLayerProps) {
  const [now, setNow] = useState(() => Date.now());
  const anyAlert = p.alerts.length > 0;
  useEffect(() => {
    if (!anyAlert) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [anyAlert]);
  return (
    <div className="overlay-notification-layer">
      {p.toasts.map((t) => (
        <ToastCard key={t.id} toast={t} onClose={() => p.onDismissToast(t.id)} />
      ))}
      {p.alerts.map((a) => (
        <AlertCard key={a.id} alert={a} now={now} onClose={() => p.onDismissAlert(a.id)} />
      ))}
      {p.noMicrophone && (
        <Motion exiting={false} className="overlay-notice-motion">
          <div className="overlay-notice overlay-hit-target">
            <div className="notice-title">No microphone available</div>
            <div className="notice-text">
              Plug in a microphone to dismiss. Voice shortcuts stay disabled until a device is detected.
            </div>
          </div>
        </Motion>
      )}
      {p.promptShown && p.lastOffered && (
        <Motion exiting={!p.offered} className="overlay-notice-motion">
          <div className="overlay-notice overlay-mic-prompt overlay-hit-target">
            <div className="notice-title">New microphone connected</div>
            <div className="notice-device">{p.lastOffered.name}</div>
            <div className="notice-actions">
              <button type="button" onClick={p.onSwitch}>
                Switch Device
              </button>
              <button type="button" onClick={p.onStay}>
                Stay
              </button>
            </div>
          </div>
        </Motion>
      )}
    </div>
  );
}
