import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// Rendering under fake timers is slow on a loaded machine; the timings under test are the fake clock's.
vi.setConfig({ testTimeout: 30_000 });

const auth = { user: { id: "u1" } as { id: string } | null, session: { access_token: "tok" } as { access_token: string } | null };
vi.mock("../../auth/AuthProvider", () => ({ useAuth: () => auth }));

import { FeedbackSettingsPage } from "./FeedbackSettingsPage";
import { FeedbackWidget } from "./FeedbackWidget";
import { LAST_ROLL_KEY, LAST_SHOWN_KEY } from "./feedback";

let fetchMock: ReturnType<typeof vi.fn>;
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  auth.user = { id: "u1" };
  auth.session = { access_token: "tok" };
  fetchMock = vi.fn(async () => new Response(null, { status: 200 }));
  vi.stubGlobal("fetch", fetchMock);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("the feedback page", () => {
  it("submits, holds the success 1,750 ms and clears; a refusal shows its text and fails for 1,600 ms", async () => {
    render(<FeedbackSettingsPage />);
    const submit = () => screen.getByRole("button", { name: /Submit|Submitted|Submission failed/ });
    expect(submit()).toBeDisabled();
    fireEvent.click(screen.getByRole("radio", { name: "Neutral" }));
    fireEvent.change(screen.getByPlaceholderText("Tell us more (optional)…"), { target: { value: "  ok  " } });
    fireEvent.click(submit());
    await advance(0);
    expect(submit()).toHaveTextContent("Submitted!");
    expect(JSON.parse(String((fetchMock.mock.calls[0] as [string, RequestInit])[1].body))).toEqual({ satisfaction: 3, message: "ok" });
    await advance(1749);
    expect(submit()).toHaveTextContent("Submitted!");
    await advance(1);
    expect(submit()).toHaveTextContent("Submit");
    expect(submit()).toBeDisabled();
    expect(screen.getByPlaceholderText("Tell us more (optional)…")).toHaveValue("");

    fetchMock.mockImplementation(async () => new Response("not json", { status: 500 }));
    fireEvent.click(screen.getByRole("radio", { name: "Satisfied" }));
    fireEvent.click(submit());
    await advance(0);
    expect(submit()).toHaveTextContent("Submission failed");
    expect(screen.getByRole("alert")).toHaveTextContent("Submit failed (500)");
    await advance(1600);
    expect(submit()).toHaveTextContent("Submit");
    expect(screen.getByRole("alert")).toHaveTextContent("Submit failed (500)");
  });

  it("without a session it asks to sign in and sends nothing", async () => {
    auth.session = null;
    render(<FeedbackSettingsPage />);
    fireEvent.click(screen.getByRole("radio", { name: "Satisfied", exact: true } as never));
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    await advance(0);
    expect(screen.getByRole("alert")).toHaveTextContent("Sign in to submit feedback.");
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe("the feedback card", () => {
  it("offers itself on a won roll, slides to the message, submits and closes after the hold", async () => {
    vi.spyOn(Math, "random").mockReturnValue(0.1);
    render(<FeedbackWidget />);
    await advance(0);
    expect(screen.getByRole("dialog", { name: "Feedback" })).toBeInTheDocument();
    expect(localStorage.getItem(LAST_SHOWN_KEY)).not.toBeNull();
    fireEvent.click(screen.getByRole("radio", { name: "Extremely Satisfied" }));
    await advance(280);
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    await advance(0);
    expect(screen.getByRole("button", { name: /Submitted!/ })).toBeInTheDocument();
    await advance(1750);
    await advance(260);
    expect(screen.queryByRole("dialog", { name: "Feedback" })).toBeNull();
  });

  it("stays away on a lost roll, without a user, and within 72 hours of the last showing", async () => {
    vi.spyOn(Math, "random").mockReturnValue(0.9);
    const view = render(<FeedbackWidget />);
    await advance(0);
    expect(screen.queryByRole("dialog", { name: "Feedback" })).toBeNull();
    expect(localStorage.getItem(LAST_ROLL_KEY)).not.toBeNull();
    view.unmount();
    localStorage.clear();
    localStorage.setItem(LAST_SHOWN_KEY, String(Date.now() - 3_600_000));
    vi.spyOn(Math, "random").mockReturnValue(0);
    render(<FeedbackWidget />);
    await advance(3_600_000);
    expect(screen.queryByRole("dialog", { name: "Feedback" })).toBeNull();
    cleanup();
    auth.user = null;
    localStorage.clear();
    render(<FeedbackWidget />);
    await advance(0);
    expect(screen.queryByRole("dialog", { name: "Feedback" })).toBeNull();
  });
});
