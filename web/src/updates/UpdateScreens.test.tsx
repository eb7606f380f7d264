import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { installFakeBridge, removeFakeBridge } from "../testing/fakeBridge";
import { ReleaseNotesModal, type ReleaseInfo } from "./ReleaseNotesModal";
import { UpdateBlockingScreen, formatEtaText, updateTitle } from "./UpdateBlockingScreen";

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
});

describe("update screen", () => {
  it("writes the remaining time", () => {
    const cases: [number | null, string][] = [
      [null, "Estimating time remaining…"],
      [0, "Estimating time remaining…"],
      [Infinity, "Estimating time remaining…"],
      [0.4, "About 1 sec remaining"],
      [59, "About 59 sec remaining"],
      [60, "About 1 min remaining"],
      [61, "About 1 min 1 sec remaining"],
    ];
    for (const [e, text] of cases) expect(formatEtaText(e)).toBe(text);
  });

  it("names the phase and holds the percentage between 0 and 100", () => {
    expect(updateTitle("downloading", "1.0.1")).toBe("Updating to v1.0.1…");
    expect(updateTitle("installing", null)).toBe("Installing update…");
    expect(updateTitle("preparing", "1.0.1")).toBe("Preparing update to v1.0.1…");
    for (const [percent, shown, width] of [
      [101.7, "100%", "100%"],
      [-3, "0%", "0%"],
      [42.4, "42%", "42.4%"],
    ] as const) {
      const { unmount } = render(
        <UpdateBlockingScreen phase="downloading" progress={{ percent, etaSecs: null, version: "1.0.1" }} etaSecs={null} />,
      );
      expect(screen.getByTestId("update-percent").textContent).toBe(shown);
      expect(screen.getByTestId("update-bar").style.width).toBe(width);
      expect(screen.getByTestId("update-eta").textContent).toBe("Estimating time remaining…");
      unmount();
    }
  });
});

describe("release notes", () => {
  const info = (notes: string, docLink = ""): ReleaseInfo => ({ version: "1.0.1", notes, docLink, showPostUpdateAck: true });
  const show = async (i: ReleaseInfo, variant: "settings" | "postUpdate" = "postUpdate", onClose = () => {}) => {
    const r = render(<ReleaseNotesModal open variant={variant} releaseInfo={i} onClose={onClose} />);
    await act(async () => {
      await new Promise((res) => requestAnimationFrame(() => res(null)));
    });
    return r;
  };

  it("shows blank notes as the empty text and hides a blank documentation link", async () => {
    await show(info("   ", "  "));
    expect(screen.getByRole("heading").textContent).toBe("Welcome to the all new v1.0.1");
    expect(screen.getByTestId("release-notes").textContent).toBe("No release notes for this build.");
    expect(screen.queryByText("Read Documentation")).toBeNull();
  });

  it("cleans HTML and renders Markdown without raw HTML", async () => {
    const { unmount } = await show(
      info('<p>Hi<script>window.bad=1</script><img src=x onerror="window.bad=1"><a href="javascript:alert(1)">x</a><iframe src="https://e"></iframe></p>'),
    );
    const html = screen.getByTestId("release-notes").innerHTML;
    expect(html).toContain("<p>Hi");
    for (const bad of ["script", "onerror", "javascript:", "iframe", "<img"]) expect(html).not.toContain(bad);
    unmount();
    const md = await show(info("This is **bold** and 3 < 4"));
    expect(screen.getByTestId("release-notes").querySelector("strong")?.textContent).toBe("bold");
    expect(screen.getByTestId("release-notes").textContent).toContain("3 < 4");
    md.unmount();
  });

  it("closes on Escape after the leave animation and opens the documentation through the opener", async () => {
    const fake = installFakeBridge();
    const onClose = vi.fn();
    await show(info("n", "https://docs.example/1.0.1"), "settings", onClose);
    expect(screen.getByRole("heading").textContent).toBe("1.0.1");
    await act(async () => {
      screen.getByText("Read Documentation").click();
      await new Promise((r) => setTimeout(r, 250));
    });
    expect(fake.named("plugin:opener|open_url")).toEqual([{ url: "https://docs.example/1.0.1" }]);
    expect(onClose).toHaveBeenCalledTimes(1);
    cleanup();
    const closed = vi.fn();
    await show(info("n"), "settings", closed);
    await act(async () => {
      (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      await new Promise((r) => setTimeout(r, 250));
    });
    expect(closed).toHaveBeenCalledTimes(1);
  });
});
