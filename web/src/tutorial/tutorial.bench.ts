// Speed of the walkthrough's hot paths: `cd web && npx vitest bench --run src/tutorial/tutorial.bench.ts`.
// Goals: one intro frame (orbit + 170 particles) well under 4 ms of script; one streamed delta of a
// 4,000-word reply read in well under 4 ms.
import { bench, describe } from "vitest";
import { drawParticles, newParticles, orbitStep } from "./Intro";
import { readIvraStream } from "./ivraChat";

const noCanvas = { fillStyle: "", globalAlpha: 1, fillRect() {}, beginPath() {}, arc() {}, fill() {} } as unknown as Parameters<typeof drawParticles>[0];

describe("intro frame", () => {
  const list = newParticles(1440, 900);
  const orbit = { angle: 0.12 * Math.PI, a: { x: 0, y: 0, vx: 0, vy: 0 }, b: { x: 0, y: 0, vx: 0, vy: 0 } };
  let t = 0;
  bench("orbit step + 170 particles", () => {
    t += 16;
    orbitStep(orbit, 16, t);
    drawParticles(noCanvas, list, 1440, 900, 1);
  });
});

describe("reply stream", () => {
  const enc = new TextEncoder();
  const lines = Array.from({ length: 4000 }, (_, i) => `data: ${JSON.stringify({ delta: `word${i} ` })}\n`).join("");
  const bytes = enc.encode(lines);
  bench("4,000 deltas read from 64-byte chunks", async () => {
    const stream = new ReadableStream<Uint8Array>({
      start(c) {
        for (let i = 0; i < bytes.length; i += 64) c.enqueue(bytes.slice(i, i + 64));
        c.close();
      },
    });
    let n = 0;
    await readIvraStream(stream, () => void n++);
  });
});
