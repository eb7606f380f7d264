// The timer card and the "New Timer" dialog; the first-run tutorial shows them too.
import { Button, Modal } from "../../ui";
import { memo, useEffect, useId, useReducer, useState } from "react";
import { formatClock } from "../time";
import { timeLeft, type Timer } from "../timersModel";
import { useLater } from "../common";

export const TIMER_CARD_SIZES = {
  page: { ring: 108, radius: 46, stroke: 6 },
  tutorial: { ring: 38, radius: 15.5, stroke: 3 },
} as const;

export interface TimerCardActions {
  pauseTimer: (id: string) => void;
  resumeTimer: (id: string) => void;
  resetTimer: (id: string) => void;
  dismissTimerRing: (id: string) => void;
  removeTimer: (id: string) => void;
}

/** The fill of the ring: time left over the length (0 for a length of 0). */
export const ringFraction = (left: number, total: number) => (total > 0 ? Math.max(0, Math.min(1, left / total)) : 0);

/** The shortest pause between two redraws of a running card: about a frame. */
const MIN_REDRAW_MS = 16;

/**
 * Renders a running card again whenever what it shows changes, and never in between: its time at each
 * whole second, its ring at each half pixel along the arc (about once a second for a ten-minute timer,
 * every frame for a short one).
 */
function useRunningCardClock(timer: Timer, circ: number, enabled: boolean) {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (!enabled || timer.status !== "running" || timer.startedAt == null) return;
    const ringStepMs = timer.totalMs > 0 ? Math.max(MIN_REDRAW_MS, timer.totalMs / (2 * circ)) : Infinity;
    let id: ReturnType<typeof setTimeout> | undefined;
    const arm = () => {
      const left = timeLeft(timer, Date.now());
      if (left <= 0) return;
      id = setTimeout(() => {
        redraw();
        arm();
      }, Math.min((left % 1000) + 1, ringStepMs));
    };
    arm();
    return () => clearTimeout(id);
  }, [enabled, timer, circ]);
}

/**
 * A timer's card. Given `now`, it shows the time at `now` (its owner redraws it); without, it keeps its
 * shown time current by itself.
 */
export function TimerCard({ timer, now, actions, size = "page" }: { timer: Timer; now?: number; actions: TimerCardActions; size?: "page" | "tutorial" }) {
  const { ring, radius, stroke } = TIMER_CARD_SIZES[size];
  const [leaving, setLeaving] = useState(false);
  const later = useLater();
  const circ = 2 * Math.PI * radius;
  useRunningCardClock(timer, circ, now === undefined);
  const left = timeLeft(timer, now ?? Date.now());
  const finished = timer.status === "ringing" || (timer.status === "paused" && timer.remainingMs <= 0);
  const frac = ringFraction(left, timer.totalMs);
  return (
    <div className={`timer-card is-${size}${finished ? " is-finished" : ""}${leaving ? " is-leaving" : ""}`} data-testid="timer-card" data-status={timer.status}>
      <button
        type="button"
        className="timer-remove"
        aria-label="Remove timer"
        onClick={() => {
          if (leaving) return;
          setLeaving(true);
          later(230, () => actions.removeTimer(timer.id));
        }}
      >
        ×
      </button>
      <div className="timer-ring" style={{ width: ring, height: ring }}>
        <svg width={ring} height={ring} viewBox={`0 0 ${ring} ${ring}`} aria-hidden="true">
          <circle cx={ring / 2} cy={ring / 2} r={radius} fill="none" strokeWidth={stroke} className="timer-ring-track" />
          <circle
            cx={ring / 2}
            cy={ring / 2}
            r={radius}
            fill="none"
            strokeWidth={stroke}
            className="timer-ring-fill"
            strokeDasharray={circ}
            strokeDashoffset={circ * (1 - frac)}
            strokeLinecap="round"
            transform={`rotate(-90 ${ring / 2} ${ring / 2})`}
          />
        </svg>
        <span className="timer-time">{formatClock(left)}</span>
      </div>
      <CardButtons id={timer.id} status={timer.status} canResume={timer.remainingMs > 0} actions={actions} />
    </div>
  );
}

/** The card's buttons: they change with the timer's state, not with every frame. */
const CardButtons = memo(function CardButtons({ id, status, canResume, actions }: { id: string; status: Timer["status"]; canResume: boolean; actions: TimerCardActions }) {
  const running = status === "running";
  const ringing = status === "ringing";
  return (
    <div className="timer-buttons">
      {running || ringing ? (
        <button type="button" className="round-button" aria-label={ringing ? "Dismiss" : "Pause"} onClick={() => actions.pauseTimer(id)}>
          ❚❚
        </button>
      ) : (
        <button type="button" className="round-button" aria-label="Start" disabled={!canResume} onClick={() => actions.resumeTimer(id)}>
          ▶
        </button>
      )}
      <button type="button" className="round-button" aria-label="Reset" onClick={() => actions.resetTimer(id)}>
        ↺
      </button>
    </div>
  );
});

const LIMITS = { h: 23, m: 59, s: 59 } as const;

/** A field's next value from typed text: digits only, two at most, never above its limit (else unchanged). */
export function nextFieldValue(current: string, typed: string, max: number): string {
  const digits = typed.replace(/\D/g, "").slice(0, 2);
  if (digits !== "" && Number(digits) > max) return current;
  return digits;
}

export const dialogLengthMs = (h: string, m: string, s: string) => ((Number(h) || 0) * 3600 + (Number(m) || 0) * 60 + (Number(s) || 0)) * 1000;

export function NewTimerDialog({ onAdd, onClose }: { onAdd: (totalMs: number) => void; onClose: () => void }) {
  const [v, setV] = useState({ h: "", m: "", s: "" });
  const [closing, setClosing] = useState(false);
  const later = useLater();
  const titleId = useId();
  const close = (then?: () => void) => {
    if (closing) return;
    setClosing(true);
    later(200, () => {
      then?.();
      onClose();
    });
  };
  const ms = dialogLengthMs(v.h, v.m, v.s);
  return (
    <Modal labelledBy={titleId} closing={closing} fadeMs={200} onBackdrop={() => close()} onEscape={() => close()} className="new-timer-dialog">
      <h2 id={titleId} className="ui-modal-title">
        New Timer
      </h2>
      <div className="new-timer-fields">
        {(["h", "m", "s"] as const).map((k) => (
          <label key={k} className="new-timer-field">
            <input
              className="ui-input"
              inputMode="numeric"
              aria-label={k}
              placeholder="0"
              value={v[k]}
              onChange={(e) => {
                const next = nextFieldValue(v[k], e.target.value, LIMITS[k]);
                setV((old) => ({ ...old, [k]: next }));
              }}
            />
            <span aria-hidden="true">{k}</span>
          </label>
        ))}
      </div>
      <div className="ui-modal-actions">
        <Button onClick={() => close()}>Cancel</Button>
        <Button variant="primary" disabled={ms <= 0} onClick={() => close(() => onAdd(ms))}>
          Add
        </Button>
      </div>
    </Modal>
  );
}
