// The opening scene: two orbiting squares, a drifting particle field and the phrases.
import { useEffect, useRef, useState } from "react";
import { cx } from "../ui";
import { hideSplash } from "../shell/splash";
import { tutorialTimings as T } from "./timings";
import { PHRASES, runPhrases, type PhrasePhase } from "./steps";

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
      <div className={cx("tutorial-orbit", orbit && "is-lit")} aria-hidden="true">
        <span className="tutorial-orbit-square is-a" />
        <span className="tutorial-orbit-square is-b" />
      </div>
      {phraseIn && (
        <p className={cx("tutorial-phrase", `is-${phrase.phase}`)} aria-live="polite">
          {PHRASES[phrase.index]}
          <span className="tutorial-phrase-dots" aria-hidden="true">
            <i />
            <i />
            <i />
          </span>
        </p>
      )}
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

function ParticleField({ active }: { active: boolean }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const el = canvas.current;
    const ctx = active && el && typeof el.getContext === "function" ? el.getContext("2d") : null;
    if (!el || !ctx || typeof requestAnimationFrame !== "function") return;
    const w = (el.width = el.clientWidth || 1440);
    const h = (el.height = el.clientHeight || 900);
    const list = Array.from({ length: COUNT }, () => spawn(w, h, true));
    const started = performance.now();
    let id = 0;
    const frame = (t: number) => {
      const fade = Math.min(1, (t - started) / T.introParticlesFadeMs);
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
      id = requestAnimationFrame(frame);
    };
    id = requestAnimationFrame(frame);
    return () => cancelAnimationFrame(id);
  }, [active]);
  return <canvas ref={canvas} className={cx("tutorial-particles", active && "is-in")} aria-hidden="true" />;
}
