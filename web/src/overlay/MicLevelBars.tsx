// Five level bars that follow the microphone's level while recording.
import { useEffect, useRef } from "react";
import { listen } from "../native/bridge";

const MIN = 3.5;
const MAX = 16;
const SPEED = [7.4, 9.1, 6.2, 8.3, 10.05];
const PHASE = [0, 1.15, 2.41, 0.62, 1.88];
const BAR_W = 3.5;
const GAP = 3.5;
const HEIGHT = 18;

/** Target height of bar `i` at time `t` (seconds) for a level. */
export function barTarget(level: number, t: number, i: number): number {
  const clamped = Math.min(1, Math.max(0, level));
  const L = Math.min(1, Math.pow(clamped, 0.55) * 1.85);
  return MIN + (MAX - MIN) * L * (0.42 + 0.58 * (0.5 + 0.5 * Math.sin(t * SPEED[i] + PHASE[i])));
}

export function MicLevelBars({ active }: { active: boolean }) {
  const bars = useRef<(SVGRectElement | null)[]>([]);
  const level = useRef(0.08);
  const heights = useRef<number[]>(SPEED.map(() => MIN));

  useEffect(() => {
    const draw = () =>
      bars.current.forEach((b, i) => {
        if (!b) return;
        const h = Math.min(MAX, Math.max(MIN, heights.current[i]));
        b.setAttribute("height", String(h));
        b.setAttribute("y", String((HEIGHT - h) / 2));
      });
    if (!active) {
      level.current = 0.06;
      heights.current = SPEED.map(() => MIN);
      draw();
      return;
    }
    level.current = 0.08;
    const stop = listen<{ level?: number }>("mic-level", (e) => {
      const v = e.payload?.level;
      if (typeof v === "number" && Number.isFinite(v)) level.current = v;
    });
    let raf = 0;
    const tick = (ms: number) => {
      const t = ms / 1000;
      heights.current = heights.current.map((old, i) => 0.55 * old + 0.45 * barTarget(level.current, t, i));
      draw();
      raf = requestAnimationFrame(tick);
    };
    raf = requestAnimationFrame(tick);
    return () => {
      stop();
      cancelAnimationFrame(raf);
    };
  }, [active]);

  const width = SPEED.length * BAR_W + (SPEED.length - 1) * GAP;
  return (
    <svg className="mic-level-bars" width={width} height={HEIGHT} viewBox={`0 0 ${width} ${HEIGHT}`} aria-hidden="true">
      {SPEED.map((_, i) => (
        <rect
          key={i}
          ref={(r) => {
            bars.current[i] = r;
          }}
          x={i * (BAR_W + GAP)}
          y={(HEIGHT - MIN) / 2}
          width={BAR_W}
          height={MIN}
          rx={BAR_W / 2}
          fill="currentColor"
        />
      ))}
    </svg>
  );
}
