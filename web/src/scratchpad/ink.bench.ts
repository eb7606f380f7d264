// Speed of the ink operations that run on pointer input, on a page of 200 drawings:
// `cd web && npx vitest bench --run src/scratchpad/ink.bench.ts`.
import { bench, describe } from "vitest";
import { eraseAt, mergeStrokeIntoDrawings, writeInkRecord, type InkDrawing, type PageStroke } from "./ink";
import { drawLiveStroke } from "./InkLayer";
import { pageDrawings, withPageDrawings } from "./inkPage";

const W = 4800;
const wave = (x0: number, y0: number, n: number, width = 3): PageStroke => ({
  c: "#5c5c5c",
  w: width,
  p: Array.from({ length: n }, (_, i) => [x0 + i * 0.8, y0 + Math.sin(i / 6) * 12] as [number, number]),
});

// 200 drawings of 3 strokes each, 10 columns by 20 rows, far enough apart not to join.
let page: InkDrawing[] = [];
for (let r = 0; r < 20; r++)
  for (let c = 0; c < 10; c++)
    for (let s = 0; s < 3; s++) page = mergeStrokeIntoDrawings(page, wave(100 + c * 460, 100 + r * 340 + s * 20, 120), W, `ink_${r}_${c}`);
if (page.length !== 200) throw new Error(`expected 200 drawings, got ${page.length}`);

/** A 2D context that only takes the path calls, so the figure is the script's own work. */
const ctx = new Proxy({}, { get: () => () => {}, set: () => true }) as unknown as CanvasRenderingContext2D;
const live4000 = wave(200, 200, 4000);

describe("ink on a page of 200 drawings", () => {
  bench("merge a settled 300-point stroke (joins a drawing)", () => {
    mergeStrokeIntoDrawings(page, wave(2400 + 60, 3500, 300), W);
  });
  bench("merge a settled 300-point stroke (a new drawing)", () => {
    mergeStrokeIntoDrawings(page, wave(2400 + 300, 3500 + 170, 300), W);
  });
  bench("one eraser move", () => {
    eraseAt(page, [2500, 3500], 28, W);
  });
  bench("write the page's 200 records", () => {
    for (const d of page) writeInkRecord(d);
  });
  bench("live stroke path of 4,000 points (script side)", () => {
    drawLiveStroke(ctx, live4000);
  });
});

describe("committing drawings on a page of 200", () => {
  const html = withPageDrawings("<div>Plan the trip</div>", page);
  bench("read the page's drawings, merge a stroke, write the page back", () => {
    const next = mergeStrokeIntoDrawings(pageDrawings(html), wave(2400 + 60, 3500, 300), W);
    withPageDrawings(html, next);
  });
});
