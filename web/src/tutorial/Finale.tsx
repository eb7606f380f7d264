// The closing curtain: four black bars rise over the window and fall again.
import { useEffect, useRef } from "react";
import { tutorialTimings as T } from "./timings";

const HEIGHTS = [118, 134, 124, 129];
const ease = (t: number) => 1 - Math.pow(2, -10 * t);

/** A bar's offset (percent of its height) at `ms` after the finale started: 112 below, −14 covering. */
export function barOffset(ms: number, delay: number): number {
  const t = ms - delay;
  if (t <= 0) return 112;
  if (t < T.barMoveMs) return 112 + (-14 - 112) * ease(t / T.barMoveMs);
  const back = t - T.barMoveMs;
  if (back < T.barMoveMs) return -14 + (112 + 14) * ease(back / T.barMoveMs);
  return 112;
}

export function FinaleBars() {
  const bars = useRef<(HTMLDivElement | null)[]>([]);
  useEffect(() => {
    if (typeof requestAnimationFrame !== "function") return;
    const start = performance.now();
    let id = 0;
    const frame = (now: number) => {
      const ms = now - start;
      bars.current.forEach((b, i) => {
        if (b) b.style.transform = `translateY(${barOffset(ms, T.barDelaysMs[i] ?? 0)}%)`;
      });
      if (ms < T.finaleDoneMs) id = requestAnimationFrame(frame);
    };
    id = requestAnimationFrame(frame);
    return () => cancelAnimationFrame(id);
  }, []);
  return (
    <div className="tutorial-finale" aria-hidden="true">
      {HEIGHTS.map((h, i) => (
        <div key={i} ref={(el) => (bars.current[i] = el)} className="tutorial-finale-bar" style={{ height: `${h}%`, transform: "translateY(112%)" }} />
      ))}
    </div>
  );
}
