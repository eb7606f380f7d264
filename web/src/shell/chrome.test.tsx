import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { ConnectivityProvider } from "./connectivity";
import { Sidebar } from "./Sidebar";
import { Topbar, topbarTimings } from "./Topbar";
import { RemindersContext } from "./topbarModel";

// Rendering is slow on a loaded machine; the default 5 s is not about behaviour here.
vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  vi.useRealTimers();
  cleanup();
});

function Where() {
  const l = useLocation();
  return <output data-testid="where">{l.pathname + JSON.stringify(l.state ?? null)}</output>;
}

function renderAt(path: string | { pathname: string; state: unknown }, ui: React.ReactNode, reminders = [] as { label: string; at: number }[]) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <ConnectivityProvider>
        <RemindersContext.Provider value={reminders}>
          <Routes>
            <Route
              path="*"
              element={
                <>
                  {ui}
                  <Where />
                </>
              }
            />
          </Routes>
        </RemindersContext.Provider>
      </ConnectivityProvider>
    </MemoryRouter>,
  );
}

describe("Sidebar", () => {
  it("links the pages in order and marks the current one", () => {
    renderAt("/dictionary", <Sidebar />);
    const nav = screen.getByRole("navigation", { name: "Main navigation" });
    const links = Array.from(nav.querySelectorAll("a")).map((a) => [a.getAttribute("aria-label"), a.getAttribute("href")]);
    expect(links).toEqual([
      ["Home", "/"],
      ["Dictionary", "/dictionary"],
      ["Reminders", "/reminders"],
      ["Scratchpad", "/scratchpad"],
      ["Timer", "/timer"],
      ["Stopwatch", "/stopwatch"],
    ]);
    expect(screen.getByRole("link", { name: "Dictionary" })).toHaveAttribute("aria-current", "page");
    fireEvent.click(screen.getByRole("link", { name: "Statistics" }));
    expect(screen.getByTestId("where")).toHaveTextContent("/stats");
    expect(screen.getByRole("link", { name: "Statistics (active)" })).toBeInTheDocument();
  });
});

describe("Topbar", () => {
  it("shows the next reminder and the connection state", () => {
    renderAt("/", <Topbar />, [{ label: "Stand up", at: Date.now() + 2 * 3600_000 + 5 * 60_000 + 30_000 }]);
    expect(screen.getByRole("link", { name: /Stand up in 2h 5m/ })).toHaveAttribute("href", "/reminders");
    expect(screen.getByRole("img", { name: "Connected" })).toBeInTheDocument();
  });

  it("the clock chip changes at the minute, and nothing is timed while the page is hidden", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(new Date(2026, 11, 17, 15, 30, 58, 500));
    renderAt("/", <Topbar />, [{ label: "Stand up", at: new Date(2026, 11, 17, 16, 0, 0).getTime() }]);
    const clock = () => screen.getByRole("generic", { name: "Date and time" }).textContent;
    expect(clock()).toContain("03:30");
    expect(screen.getByRole("link", { name: /Stand up in 29m/ })).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1_400));
    expect(clock()).toContain("03:30");
    act(() => vi.advanceTimersByTime(200));
    expect(clock()).toContain("03:31");
    expect(screen.getByRole("link", { name: /Stand up in 28m/ })).toBeInTheDocument();
    const shown = vi.getTimerCount();

    const hidden = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    expect(vi.getTimerCount()).toBe(shown - 2); // the clock's and the pill's timers stop
    act(() => vi.advanceTimersByTime(5 * 60_000));
    expect(clock()).toContain("03:31");
    hidden.mockReturnValue("visible");
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    expect(clock()).toContain("03:36");
    expect(screen.getByRole("link", { name: /Stand up in 23m/ })).toBeInTheDocument();
    hidden.mockRestore();
  });

  it("hovering opens the settings links; a choice navigates and keeps the panel shut until the pointer leaves", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    renderAt("/", <Topbar />);
    const bar = document.querySelector("header.topbar")!;
    expect(screen.queryByRole("link", { name: "General settings" })).toBeNull();
    fireEvent.mouseEnter(bar);
    fireEvent.click(screen.getByRole("link", { name: "Intelligence settings" }));
    expect(screen.getByTestId("where")).toHaveTextContent('/settings/intelligence{"fromMain":true}');
    expect(screen.queryByRole("link", { name: "General settings" })).toBeNull();
    fireEvent.mouseEnter(bar); // still over the bar since the choice: stays shut
    expect(screen.queryByRole("link", { name: "General settings" })).toBeNull();
    fireEvent.mouseLeave(bar);
    fireEvent.mouseEnter(bar);
    expect(screen.getByRole("link", { name: "General settings" })).toBeInTheDocument();
    // Leaving fades the panel; entering the panel while it fades keeps it; leaving both closes it.
    fireEvent.mouseLeave(bar);
    const panel = document.querySelector(".topbar-dropdown")!;
    expect(panel).toHaveClass("is-fading");
    fireEvent.mouseEnter(panel);
    act(() => void vi.advanceTimersByTime(topbarTimings.fadeMaxMs + 50));
    expect(panel).not.toHaveClass("is-fading");
    fireEvent.mouseLeave(panel);
    act(() => void vi.advanceTimersByTime(topbarTimings.fadeMaxMs));
    expect(document.querySelector(".topbar-dropdown")).toBeNull();
    vi.useRealTimers();
  });

  it("the back button shows only with showBackButton and calls onBack", async () => {
    const onBack = vi.fn();
    renderAt("/", <Topbar showBackButton onBack={onBack} />);
    const back = screen.getByRole("button", { name: "Back" });
    await act(() => new Promise((r) => requestAnimationFrame(() => r(null))));
    expect(back).toHaveClass("is-visible");
    fireEvent.click(back);
    expect(onBack).toHaveBeenCalledOnce();
  });

  it("reached from the settings without a back button, the button is drawn and then animates away", async () => {
    renderAt({ pathname: "/", state: { fromSettings: true } }, <Topbar />);
    const back = document.querySelector("button.topbar-back")!;
    expect(back).toHaveClass("is-visible");
    expect(back).toBeDisabled();
    await act(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(null)))));
    expect(back).not.toHaveClass("is-visible");
  });
});
