// The Timer and Stopwatch pages.
import { useState } from "react";
import { PageFrame } from "../../shell/PageFrame";
import { formatClock, stopwatchElapsedMs } from "../time";
import { useTimers } from "../TimerProvider";
import { EmptyState, VoicePhrase, useFrameNow } from "../common";
import { NewTimerDialog, TimerCard } from "./TimerParts";
import type { Stopwatch } from "../timersModel";
import "../tools.css";

export function TimerPage() {
  const t = useTimers();
  const [adding, setAdding] = useState(false);
  return (
    <PageFrame title="Timers" layout="timer">
      <div className="timer-grid">
        <button type="button" className="timer-add" aria-label="Add timer" onClick={() => setAdding(true)}>
          +
        </button>
        {t.timers.map((timer) => (
          <TimerCard key={timer.id} timer={timer} actions={t} />
        ))}
        {t.timers.length === 0 && (
          <div className="timer-empty">
            <EmptyState testId="timers-empty">
              Timers count down here and in the overlay, and ring when they run out. Press + to set one, or <VoicePhrase phrase="set a timer for 10 minutes" />.
            </EmptyState>
          </div>
        )}
      </div>
      {adding && <NewTimerDialog onAdd={t.addTimer} onClose={() => setAdding(false)} />}
    </PageFrame>
  );
}

/** The stopwatch's reading, redrawn on every frame while it runs. */
function StopwatchReading({ stopwatch }: { stopwatch: Stopwatch }) {
  const now = useFrameNow(stopwatch.running);
  return (
    <div className="stopwatch-reading" data-testid="stopwatch-reading" style={{ fontSize: "clamp(72px, 9.5vw, 118px)" }}>
      {formatClock(stopwatchElapsedMs(stopwatch, now), true)}
    </div>
  );
}

export function StopwatchPage() {
  const { stopwatch, stopwatchStart, stopwatchPause, stopwatchReset } = useTimers();
  return (
    <PageFrame title="Stopwatch" layout="timer">
      <div className="stopwatch">
        <StopwatchReading stopwatch={stopwatch} />
        <div className="timer-buttons">
          {stopwatch.running ? (
            <button type="button" className="round-button" aria-label="Pause" onClick={stopwatchPause}>
              ❚❚
            </button>
          ) : (
            <button type="button" className="round-button" aria-label="Start" onClick={stopwatchStart}>
              ▶
            </button>
          )}
          <button type="button" className="round-button" aria-label="Reset" onClick={stopwatchReset}>
            ↺
          </button>
        </div>
      </div>
    </PageFrame>
  );
}
