// The opening scene: two orbiting squares, a drifting particle field and the phrases.
import { useEffect, useRef, useState } from "react";
import { cx } from "../ui";
import { hideSplash } from "../shell/splash";
import { tutorialTimings as T } from "./timings";
import { PHRASES, runPhrases, type PhrasePhase } from "./steps";

/** Three dots fading in turn: a phrase still going on, a reply on its way. Unnamed, they are hidden from readers. */
export function FadingDots({ className, label }: { className: string; label?: string }) {
  return (
    <span className={className} aria-label={label} aria-hidden={label ? undefined : true}>
      <i />
      <i />
      <i />
    </span>
  );
}

export function Intro({ onComplete }: { onComplete: () => void }) {
  const [orbit, setOrbit] = useState(false);
  const [particles, setParticles] = useState(false);
  const [phraseIn, setPhraseIn] = useState(false);
  const [phrase, setPhrase] = useState<{ index: number; phase: PhrasePhase }>({ index: 0, phase: "enter" });
  const [leaving, setLeaving] = useState(false);
  const done = useRef(onComplete);
  done.current = onComplete;

  useEffect(() => {
    let stopPhrases: (() => void) | null = null;
    const timers = [
      setTimeout(hideSplash, T.introSplashMs),
      setTimeout(() => setOrbit(true), T.introOrbitMs),
      setTimeout(() => setParticles(true), T.introParticlesMs),
      setTimeout(() => {
        setPhraseIn(true);
        timers.push(setTimeout(() => setPhrase({ index: 0, phase: "shown" }), T.introPhraseShownMs));
      }, T.introPhraseEnterAtMs),
      setTimeout(() => {
        stopPhrases = runPhrases(
          (index, phase) => setPhrase({ index, phase }),
          () => {
            setLeaving(true);
            done.current();
          },
        );
      }, T.introSequenceAtMs),
    ];
    return () => {
      timers.forEach(clearTimeout);
      stopPhrases?.();
    };
  }, []);

  return (
    <div className={cx("tutorial-intro", leaving && "is-leaving")} data-testid="tutorial-intro">
      <ParticleField active={particles} />
      <Orbit lit={orbit} />
      {phraseIn && (
        <p className={cx("tutorial-phrase", `is-${phrase.phase}`)} aria-live="polite">
          {PHRASES[phrase.index]}
          <FadingDots className="tutorial-phrase-dots" />
        </p>
      )}
    </div>
  );
}

// ---- two rounded squares orbiting each other on opposite points of an ellipse ----
interface OrbitBody {
  x: number;
  y: number;
  vx: number;
  vy: number;
}

/** One step of the orbit: advances the angle and pulls both squares toward their targets. */
export function orbitStep(state: { angle: number; a: OrbitBody; b: OrbitBody }, dtMs: number, timeMs: number) {
  const dt = Math.min(34, Math.max(0, dtMs)) / 1000;
  state.angle += 6.2 * (1 + 0.13 * Math.cos(state.angle)) * dt;
  const breathe = 1 + 0.034 * Math.sin(2 * state.angle) + 0.016 * Math.sin(timeMs / 920);
  const rx = 36 * breathe;
  const ry = 26.2 * breathe;
  const tx = Math.cos(state.angle) * rx;
  const ty = Math.sin(state.angle) * ry;
  const damp = Math.exp(-10.4 * dt);
  for (const [body, gx, gy] of [
    [state.a, tx, ty],
    [state.b, -tx, -ty],
  ] as const) {
    body.vx = (body.vx + (gx - body.x) * 30 * dt) * damp;
    body.vy = (body.vy + (gy - body.y) * 30 * dt) * damp;
    body.x += body.vx * dt * 60;
    body.y += body.vy * dt * 60;
  }
  const s = Math.sin(state.angle);
  return { scaleA: 1 + 0.08 * s, scaleB: 1 - 0.08 * s, aInFront: s >= 0 };
}

function Orbit({ lit }: { lit: boolean }) {
  const a = useRef<HTMLSpanElement>(null);
  const b = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (typeof requestAnimationFrame !== "function") return;
    const state = { angle: 0.12 * Math.PI, a: { x: 0, y: 0, vx: 0, vy: 0 }, b: { x: 0, y: 0, vx: 0, vy: 0 } };
    let last = performance.now();
    let id = 0;
    const frame = (t: number) => {
      const r = orbitStep(state, t - last, t);
      last = t;
      if (a.current && b.current) {
        a.current.style.transform = `translate(${state.a.x}px, ${state.a.y}px) scale(${r.scaleA})`;
        b.current.style.transform = `translate(${state.b.x}px, ${state.b.y}px) scale(${r.scaleB})`;
        a.current.style.zIndex = r.aInFront ? "2" : "1";
        b.current.style.zIndex = r.aInFront ? "1" : "2";
      }
      id = requestAnimationFrame(frame);
    };
    id = requestAnimationFrame(frame);
    return () => cancelAnimationFrame(id);
  }, []);
  return (
    <div className={cx("tutorial-orbit", lit && "is-lit")} aria-hidden="true">
      <span ref={a} className="tutorial-orbit-square is-a" />
      <span ref={b} className="tutorial-orbit-square is-b" />
    </div>
  );
}

// ---- particles flying toward the viewer ----
const COLOURS = ["#111111", "#6b6b6b", "#d8c4a0"];
const COUNT = 170;
interface Particle {
  x: number;
  y: number;
  z: number;
  dx: number;
  dy: number;
  speed: number;
  size: number;
  colour: string;
}

function spawn(w: number, h: number, first: boolean): Particle {
  const r = Math.random();
  const size = r < 0.2 ? 1.25 : r < 0.4 ? 3.2 : 1.25 + Math.random() * (3.2 - 1.25);
  return {
    x: (Math.random() - 0.5) * w * 1.15,
    y: (Math.random() - 0.5) * h * 1.15,
    z: first ? 160 + Math.random() * 720 : 780 + Math.random() * 520,
    dx: (Math.random() * 2 - 1) * 0.11,
    dy: (Math.random() * 2 - 1) * 0.11,
    speed: 2.6 + Math.random() * 3.6,
    size,
    colour: COLOURS[Math.floor(Math.random() * COLOURS.length)],
  };
}

type Canvas2D = Pick<CanvasRenderingContext2D, "fillStyle" | "globalAlpha" | "fillRect" | "beginPath" | "arc" | "fill">;

export const newParticles = (w: number, h: number): Particle[] => Array.from({ length: COUNT }, () => spawn(w, h, true));

/** One frame of the field: every particle moves toward the viewer and is drawn; near ones respawn far away. */
export function drawParticles(ctx: Canvas2D, list: Particle[], w: number, h: number, fade: number): void {
  ctx.fillStyle = "#f7f7f7";
  ctx.fillRect(0, 0, w, h);
  for (let i = 0; i < list.length; i++) {
    let p = list[i];
    p.z -= p.speed;
    if (p.z < 56) p = list[i] = spawn(w, h, false);
    const drift = 220 / p.z;
    p.x += p.dx * drift;
    p.y += p.dy * drift;
    const k = 520 / p.z;
    const alpha = Math.min(0.9, Math.max(0.28, (960 - p.z) / 880)) * fade;
    const radius = Math.min(3.2, Math.max(1.05, p.size * Math.min(1.85, k) * 0.42));
    ctx.globalAlpha = alpha;
    ctx.fillStyle = p.colour;
    ctx.beginPath();
    ctx.arc(w / 2 + p.x * k, h / 2 + p.y * k, radius, 0, Math.PI * 2);
    ctx.fill();
  }
  ctx.globalAlpha = 1;
}

function ParticleField({ active }: { active: boolean }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const el = canvas.current;
    const ctx = active && el && typeof el.getContext === "function" ? el.getContext("2d") : null;
    if (!el || !ctx || typeof requestAnimationFrame !== "function") return;
    const w = (el.width = el.clientWidth || 1440);
    const h = (el.height = el.clientHeight || 900);
    const list = newParticles(w, h);
    const started = performance.now();
    let id = 0;
    const frame = (t: number) => {
      drawParticles(ctx, list, w, h, Math.min(1, (t - started) / T.introParticlesFadeMs));
      id = requestAnimationFrame(frame);
    };
    id = requestAnimationFrame(frame);
    return () => cancelAnimationFrame(id);
  }, [active]);
  return <canvas ref={canvas} className={cx("tutorial-particles", active && "is-in")} aria-hidden="true" />;
}
