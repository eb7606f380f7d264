import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryRouter } from "react-router-dom";
import { installFakeBridge, removeFakeBridge } from "../testing/fakeBridge";
import { resetSessionModuleForTests } from "../auth/session";
import { QuorProvider, useQuor } from "../tools/QuorProvider";
import { MetricsProvider, useMetrics } from "../tools/MetricsProvider";
import { ConnectivityProvider } from "../shell/connectivity";
import { ScratchpadPage } from "./ScratchpadPage";

let quor: ReturnType<typeof useQuor>;
let metrics: ReturnType<typeof useMetrics>;
function Probe() {
  quor = useQuor();
  metrics = useMetrics();
  return null;
}

beforeEach(() => {
  vi.useFakeTimers();
  installFakeBridge({ load_quor_state: () => ({ scratchpadText: "<div>a</div>" }) });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeFakeBridge();
  resetSessionModuleForTests();
});

describe("the Scratchpad page", () => {
  it("edits go to the store; one interaction 10 s after the last edit, and on leaving", { timeout: 20_000 }, async () => {
    const tree = (page: boolean) => (
      <MemoryRouter>
        <MetricsProvider>
          <QuorProvider userId="A">
            <ConnectivityProvider>
              <Probe />
              {page && <ScratchpadPage />}
            </ConnectivityProvider>
          </QuorProvider>
        </MetricsProvider>
      </MemoryRouter>
    );
    const view = render(tree(true));
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    const sheet = screen.getByRole("textbox", { name: "Scratchpad page" });
    expect(sheet.textContent).toBe("a");
    const before = metrics.metrics.totalInteractions;
    for (const html of ["<div>ab</div>", "<div>abc</div>"]) {
      sheet.innerHTML = html;
      fireEvent.input(sheet);
      await act(async () => void (await vi.advanceTimersByTimeAsync(4000)));
    }
    expect(quor.scratchpadText).toBe("<div>abc</div>");
    expect(metrics.metrics.totalInteractions).toBe(before);
    await act(async () => void (await vi.advanceTimersByTimeAsync(6000)));
    expect(metrics.metrics.totalInteractions).toBe(before + 1);
    sheet.innerHTML = "<div>abcd</div>";
    fireEvent.input(sheet);
    const after = metrics.metrics.totalInteractions;
    view.rerender(tree(false));
    expect(metrics.metrics.totalInteractions).toBe(after + 1);
  });
});
