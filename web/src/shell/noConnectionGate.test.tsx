import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, screen } from "@testing-library/react";
import { installFakeBridge, removeFakeBridge } from "../testing/fakeBridge";
import { NoConnectionGate } from "./NoConnectionGate";

vi.mock("../auth/AuthProvider", () => ({ useAuth: () => ({ session: null }) }));

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
});

describe("the no-connection gate of a signed-out user without local data", () => {
  it.each([
    ["a probe that fails counts as offline", () => Promise.reject(new Error("probe failed")), "closed"],
    ["a probe that answers false", () => false, "closed"],
    ["a probe that answers true opens", () => true, "open"],
  ])("%s", async (_name, probe, want) => {
    vi.useFakeTimers();
    const bridge = installFakeBridge({ has_local_data: () => false, network_online: probe });
    render(
      <NoConnectionGate>
        <p>signed-out pages</p>
      </NoConnectionGate>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(8 * 2500);
    });
    expect(screen.queryByText("signed-out pages") !== null).toBe(want === "open");
    expect(screen.queryByText("No connection, no local data") !== null).toBe(want === "closed");
    expect(bridge.named("network_online").length).toBe(want === "open" ? 1 : 8);
  });
});
