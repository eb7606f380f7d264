import { afterEach, describe, expect, it, vi } from "vitest";
import { render, cleanup } from "@testing-library/react";
import { ScaledStage, stageGeometry } from "./stage";

// Rendering is slow on a loaded machine; the default 5 s is not about behaviour here.
vi.setConfig({ testTimeout: 20_000 });

afterEach(cleanup);

describe("stageGeometry", () => {
  it.each([
    // width, height, scale, designW, designH
    [1000, 800, 1000 / 1180, 1180, 944],
    [2880, 1816, 1.6, 1800, 1135],
    [1440, 908, 1, 1440, 908],
    [Number.NaN, Number.POSITIVE_INFINITY, 1, 1440, 908],
    [1920, 400, 0.45, 4266.67, 908], // short and wide: the 0.45 floor
    [100, 50, 0.2, 1180, 908], // tiny: the scale floor of 0.2
  ])("%s × %s", (w, h, scale, designW, designH) => {
    const g = stageGeometry(w, h);
    expect(g.scale).toBeCloseTo(scale, 3);
    expect(g.designW).toBeCloseTo(designW, 1);
    expect(g.designH).toBeCloseTo(designH, 1);
  });
});

describe("ScaledStage", () => {
  it("publishes the stage variables while mounted and removes them after", () => {
    Object.assign(window, { innerWidth: 1000, innerHeight: 800 });
    const { unmount, getByText } = render(
      <ScaledStage>
        <p>page</p>
      </ScaledStage>,
    );
    const style = document.documentElement.style;
    expect(Number(style.getPropertyValue("--stage-scale"))).toBeCloseTo(0.847, 3);
    expect(style.getPropertyValue("--stage-design-w")).toBe("1180px");
    const canvas = getByText("page").parentElement!;
    expect(canvas.style.width).toBe("1180px");
    expect(canvas.style.transform).toMatch(/^scale\(0\.847/);
    expect(canvas.style.transformOrigin).toBe("0 0");
    unmount();
    expect(style.getPropertyValue("--stage-scale")).toBe("");
    expect(style.getPropertyValue("--stage-design-h")).toBe("");
  });
});
