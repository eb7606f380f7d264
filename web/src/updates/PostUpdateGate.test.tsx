import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { installFakeBridge, removeFakeBridge } from "../testing/fakeBridge";

const auth = vi.hoisted(() => ({ value: { loading: true, session: null as null | { access_token: string } } }));
vi.mock("../auth/AuthProvider", () => ({ useAuth: () => auth.value }));

import { PostUpdateGate } from "./PostUpdateGate";

afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe("post-update gate", () => {
  it("waits for sign-in, shows the notes once and acknowledges them once, also when closed twice", async () => {
    const fake = installFakeBridge({
      get_release_info: () => ({ version: "1.0.1", notes: "new", docLink: "", showPostUpdateAck: true }),
    });
    auth.value = { loading: true, session: null };
    const view = render(<PostUpdateGate>app</PostUpdateGate>);
    await act(async () => {
      fake.fire("post-update-ack-pending", null);
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(fake.named("get_release_info")).toHaveLength(0);
    auth.value = { loading: false, session: { access_token: "t1" } };
    view.rerender(<PostUpdateGate>app</PostUpdateGate>);
    await act(async () => {
      await new Promise((r) => setTimeout(r, 50));
    });
    expect(screen.getByRole("heading").textContent).toBe("Welcome to the all new v1.0.1");
    // Closed twice within the leave animation (the "×", then Escape): acknowledged once.
    await act(async () => {
      screen.getByLabelText("Close").click();
      await new Promise((r) => setTimeout(r, 60));
      (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      screen.getByLabelText("Close").click();
      await new Promise((r) => setTimeout(r, 400));
    });
    expect(fake.named("ack_release_info")).toHaveLength(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    // A new access token does not show the notes again in this page's life.
    auth.value = { loading: false, session: { access_token: "t2" } };
    view.rerender(<PostUpdateGate>app</PostUpdateGate>);
    await act(async () => {
      await new Promise((r) => setTimeout(r, 50));
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fake.named("get_release_info")).toHaveLength(1);
  });
});
