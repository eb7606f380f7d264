import { describe, expect, it } from "vitest";
import { hitSignature, measureHitTargets } from "./hitTargets";

function box(rect: { left: number; top: number; width: number; height: number }, hit = true) {
  const el = document.createElement("div");
  if (hit) el.className = "overlay-hit-target";
  el.getBoundingClientRect = () => ({ ...rect, x: rect.left, y: rect.top, right: rect.left + rect.width, bottom: rect.top + rect.height, toJSON: () => ({}) }) as DOMRect;
  return el;
}

describe("hit target measurement", () => {
  it("reports hit targets, leaving out empty and page-sized ones", () => {
    const root = document.createElement("div");
    root.append(
      box({ left: 10, top: 700, width: 100, height: 34 }),
      box({ left: 0, top: 0, width: 0, height: 20 }),
      box({ left: 0, top: 0, width: 20, height: -1 }),
      box({ left: 0, top: 0, width: 430, height: 330 }), // > 92 % wide and > 40 % high of 456 × 804
      box({ left: 0, top: 0, width: 430, height: 300 }), // wide but not high enough: kept
      box({ left: 5, top: 5, width: 50, height: 50 }, false),
    );
    expect(measureHitTargets(root, 456, 804)).toEqual([
      { x: 10, y: 700, w: 100, h: 34 },
      { x: 0, y: 0, w: 430, h: 300 },
    ]);
  });

  it("builds the restart signature", () => {
    expect(hitSignature({ toasts: 2, reminders: 1, pills: 3, noMic: true, micPrompt: true, dockChrome: 421 })).toBe(
      2 + 10 + 300 + 1000 + 2000 + 421,
    );
  });
});
