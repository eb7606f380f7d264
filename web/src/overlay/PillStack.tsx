// Timer and stopwatch pills.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { formatClock, stopwatchElapsedMs, timerRemainingMs } from "./format";
import { useTimers, type Timer } from "../tools/TimerProvider";
import { repeatSound } from "./sounds";
import { MOTION_MS, useEntered } from "./useMotion";

interface TimerPill {
  id: string;
  timer: Timer;
  exiting: boolean;
  frozenMs?: number;
}

const activeTimer = (t: Timer) => t.status === "running" || t.status === "ringing";

/** The pill list after a change of the timers: new pills appended, gone ones marked exiting. */
export function updatePills(pills: TimerPill[], timers: Timer[], now: number): TimerPill[] {
  const next: TimerPill[] = pills.map((p) => {
    const t = timers.find((x) => x.id === p.id);
    if (t && activeTimer(t) && !p.exiting) return { ...p, timer: t };
    if (p.exiting) return p;
    return { ...p, exiting: true, frozenMs: timerRemainingMs(p.timer, now) };
  });
  for (const t of timers) if (activeTimer(t) && !next.some((p) => p.id === t.id && !p.exiting)) next.push({ id: t.id, timer: t, exiting: false });
  return next;
}

function onKey(fn: () => void) {
  return (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      fn();
    }
  };
}

function PillShell({ exiting, className, children, onActivate, label }: {
  exiting: boolean;
  className: string;
  children: ReactNode;
  onActivate: () => void;
  label: string;
}) {
  const entered = useEntered();
  const [hover, setHover] = useState(false);
  return (
    <div
      role="button"
      tabIndex={0}
      aria-label={label}
      className={`overlay-motion overlay-pill overlay-hit-target ${className}${entered && !exiting ? " is-in" : ""}${exiting ? " is-out" : ""}`}
      onPointerEnter={() => setHover(true)}
      onPointerLeave={() => setHover(false)}
      onClick={() => !exiting && onActivate()}
      onKeyDown={onKey(() => !exiting && onActivate())}
    >
      {hover && !exiting ? <span className="pill-close">✕</span> : children}
    </div>
  );
}

export function PillStack({ onCount }: { onCount: (n: number) => void }) {
  const { timers, stopwatch, pauseTimer, dismissTimerRing, stopwatchPause } = useTimers();
  const [pills, setPills] = useState<TimerPill[]>([]);
  const [now, setNow] = useState(() => Date.now());
  const [frozenStopwatch, setFrozenStopwatch] = useState<number | null>(null);
  const removal = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  useEffect(() => {
    setPills((cur) => updatePills(cur, timers, Date.now()));
  }, [timers]);

  useEffect(() => {
    for (const p of pills) {
      if (!p.exiting || removal.current.has(p.id + ":" + p.timer.startedAt)) continue;
      const key = p.id + ":" + p.timer.startedAt;
      removal.current.set(
        key,
        setTimeout(() => {
          removal.current.delete(key);
          setPills((cur) => cur.filter((x) => x !== p));
        }, MOTION_MS),
      );
    }
  }, [pills]);

  useEffect(() => {
    if (stopwatch.running) setFrozenStopwatch(null);
  }, [stopwatch.running]);

  const ticking =
    timers.some((t) => (t.status === "running" && timerRemainingMs(t, Date.now()) > 0) || t.status === "ringing") ||
    stopwatch.running;
  useEffect(() => {
    if (!ticking) return;
    const t = setInterval(() => setNow(Date.now()), 100);
    return () => clearInterval(t);
  }, [ticking]);

  const ringing = timers.some((t) => t.status === "ringing");
  useEffect(() => {
    if (!ringing) return;
    return repeatSound("timer", 2000);
  }, [ringing]);

  const showStopwatch = stopwatch.running;
  useEffect(() => onCount(pills.length + (showStopwatch ? 1 : 0)), [pills.length, showStopwatch, onCount]);

  return (
    <div className="overlay-pill-stack">
      {pills.map((p) => (
        <PillShell
          key={p.id + ":" + (p.exiting ? "out" : "in")}
          exiting={p.exiting}
          label="Timer"
          className={`timer-pill${p.timer.status === "ringing" ? " is-ringing" : ""}`}
          onActivate={() => (p.timer.status === "ringing" ? dismissTimerRing(p.id) : pauseTimer(p.id))}
        >
          {formatClock(p.exiting ? (p.frozenMs ?? 0) : timerRemainingMs(p.timer, now))}
        </PillShell>
      ))}
      {showStopwatch && (
        <PillShell
          exiting={false}
          label="Stopwatch"
          className="stopwatch-pill"
          onActivate={() => {
            setFrozenStopwatch(stopwatchElapsedMs(stopwatch, Date.now()));
            stopwatchPause();
          }}
        >
          {formatClock(frozenStopwatch ?? stopwatchElapsedMs(stopwatch, now), true)}
        </PillShell>
      )}
    </div>
  );
}
