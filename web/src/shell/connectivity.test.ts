import { describe, expect, it } from "vitest";
import { FailureObserver } from "./connectivity";

describe("FailureObserver", () => {
  it("one failure then a success never goes offline", () => {
    const o = new FailureObserver();
    expect(o.failure(0)).toBe("undecided");
    expect(o.success()).toBe("online");
    expect(o.failure(5000)).toBe("undecided");
  });
  it("stays undecided until two failures span 2 s, then offline", () => {
    const o = new FailureObserver();
    const verdicts = [0, 1000, 1500, 2000].map((t) => o.failure(t));
    expect(verdicts).toEqual(["undecided", "undecided", "undecided", "offline"]);
  });
});
