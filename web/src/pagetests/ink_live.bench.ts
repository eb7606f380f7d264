// @vitest-environment node
// The live stroke on a real canvas in Chromium: one pointer move's work on a stroke of 500 to 4,000
// points at pixel ratio 2, rasterised: the new segment only (what the layer does), and the whole
// stroke redrawn for comparison:
// `cd web && npx vitest bench --run src/pagetests/ink_live.bench.ts`. Each sample also carries one
// round trip to the browser, so the figures are upper bounds.
import { afterAll, bench, describe } from "vitest";
import { startPageEnv } from "./harness";

const env = await startPageEnv({ get_hold_to_record: false });
const page = await env.open();
// As text, so the browser (not the test runner) loads the module from the dev server.
await page.evaluate(`(async () => {
  const { drawLiveStroke, drawStrokeTail } = await import("/src/scratchpad/InkLayer.tsx");
  // A 1000 × 700 visible region at pixel ratio 2, as the layer sizes it.
  const canvas = document.createElement("canvas");
  canvas.width = 2000;
  canvas.height = 1400;
  document.body.appendChild(canvas);
  const ctx = canvas.getContext("2d");
  const strokeOf = (n) => {
    const p = [];
    for (let i = 0; i < n; i++) p.push([20 + (i % 960), 300 + Math.sin(i / 7) * 200]);
    return { c: "#5c5c5c", w: 3, p };
  };
  window.__inkMove = (n, whole) => {
    const s = strokeOf(n);
    ctx.setTransform(2, 0, 0, 2, 0, 0);
    if (whole) {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      ctx.setTransform(2, 0, 0, 2, 0, 0);
      drawLiveStroke(ctx, s);
    } else drawStrokeTail(ctx, s, n - 3, false);
    ctx.getImageData(0, 0, 1, 1); // waits for the raster
  };
})()`);

afterAll(async () => {
  await env.close();
});

describe("live stroke redraw in Chromium", () => {
  for (const n of [500, 4000]) {
    for (const whole of [false, true]) {
      bench(`${n} points, ${whole ? "whole stroke redrawn" : "new segment only"}`, async () => {
        await page.evaluate(([k, w]) => (window as unknown as { __inkMove: (n: number, w: boolean) => void }).__inkMove(k, w), [n, whole] as const);
      });
    }
  }
});
