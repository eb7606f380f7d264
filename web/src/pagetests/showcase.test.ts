// @vitest-environment node
// The sign-in showcase playing a real video in Chromium: a short WebM clip recorded at test time (a
// canvas through MediaRecorder) is listed in the manifest before a picture. The video starts muted a
// second after it becomes current, its controls pause, play and unmute it, the arrows keep out of its
// controls' band, and once it has ended the carousel moves on to the picture three seconds later.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { pageEnvForFile } from "./harness";

const env = pageEnvForFile();

/** Records `ms` of a moving canvas as WebM in the page; returns the file's bytes as base64. */
function recordClip(page: Page, ms: number): Promise<string> {
  return page.evaluate(async (length) => {
    const canvas = document.createElement("canvas");
    canvas.width = 160;
    canvas.height = 100;
    const g = canvas.getContext("2d")!;
    const stream = canvas.captureStream(25);
    const type = ["video/webm;codecs=vp8", "video/webm"].find((t) => MediaRecorder.isTypeSupported(t))!;
    const recorder = new MediaRecorder(stream, { mimeType: type });
    const parts: Blob[] = [];
    recorder.ondataavailable = (e) => e.data.size && parts.push(e.data);
    const done = new Promise((ok) => (recorder.onstop = ok));
    const t0 = performance.now();
    const draw = () => {
      const t = performance.now() - t0;
      g.fillStyle = "#4352e0";
      g.fillRect(0, 0, 160, 100);
      g.fillStyle = "#fff";
      g.fillRect((t / 8) % 160, 30, 40, 40);
      if (recorder.state === "recording") requestAnimationFrame(draw);
    };
    recorder.start(100);
    draw();
    await new Promise((ok) => setTimeout(ok, length));
    recorder.stop();
    await done;
    const bytes = new Uint8Array(await new Blob(parts, { type }).arrayBuffer());
    let text = "";
    for (const b of bytes) text += String.fromCharCode(b);
    return btoa(text);
  }, ms);
}

interface VideoState {
  current: string | null;
  paused: boolean;
  muted: boolean;
  time: number;
  ended: boolean;
  slide: string | null;
}
const videoState = (page: Page): Promise<VideoState> =>
  page.evaluate(() => {
    const v = document.querySelector<HTMLVideoElement>(".showcase-item.is-current video");
    const cur = document.querySelector(".showcase-item.is-current");
    return {
      current: cur ? (cur.querySelector("video") ? "video" : "image") : null,
      paused: v?.paused ?? true,
      muted: v?.muted ?? true,
      time: v?.currentTime ?? 0,
      ended: v?.ended ?? false,
      slide: document.querySelector(".showcase-dot[aria-current=true]")?.getAttribute("aria-label") ?? null,
    };
  });

describe("sign-in showcase", () => {
  it("plays a video muted a second after it shows, with working controls, then moves on three seconds after its end", async () => {
    // The clip is made on a blank page of the same browser, then served in place of a shipped file.
    const maker = await env.context.newPage();
    await maker.goto("about:blank");
    const clip = Buffer.from(await recordClip(maker, 2500), "base64");
    await maker.close();
    expect(clip.length).toBeGreaterThan(1000);

    const page = await env.context.newPage();
    page.on("pageerror", (e) => console.error("[page]", e.message));
    await page.route("**/auth-showcase/manifest.json", (r) =>
      r.fulfill({ contentType: "application/json", body: JSON.stringify({ items: [{ src: "clip.webm" }, { src: "./placeholder.svg", type: "image" }] }) }),
    );
    await page.route("**/auth-showcase/clip.webm", (r) => r.fulfill({ contentType: "video/webm", body: clip }));
    await page.setViewportSize({ width: 1296, height: 810 });
    await page.evaluate(() => localStorage.clear()).catch(() => {});
    await page.goto(env.appUrl);
    // Playback is watched from inside the page: when it started and when it ended.
    await page.evaluate(() => {
      const w = window as unknown as { __clip: { shown: number; playing?: number; ended?: number; moved?: number } };
      w.__clip = { shown: 0 };
      const seen = new WeakSet<Element>();
      const watch = () => {
        const v = document.querySelector<HTMLVideoElement>(".showcase-item.is-current video");
        if (v && !seen.has(v)) {
          seen.add(v);
          w.__clip.shown = performance.now();
          v.addEventListener("playing", () => (w.__clip.playing ??= performance.now()));
          v.addEventListener("ended", () => (w.__clip.ended ??= performance.now()));
        }
        if (w.__clip.ended && !w.__clip.moved && document.querySelector(".showcase-item.is-current img")) w.__clip.moved = performance.now();
      };
      new MutationObserver(watch).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["class"] });
      watch();
    });
    const clipLog = () => page.evaluate(() => (window as unknown as { __clip: { shown: number; playing?: number; ended?: number; moved?: number } }).__clip);

    await expect.poll(async () => (await videoState(page)).current, { timeout: 60_000 }).toBe("video");
    expect((await videoState(page)).slide).toBe("Slide 1");
    // It waits its second, then plays, muted.
    await expect.poll(async () => (await clipLog()).playing).toBeDefined();
    let log = await clipLog();
    expect(log.playing! - log.shown).toBeGreaterThanOrEqual(900);
    const playing = await videoState(page);
    expect(playing.paused).toBe(false);
    expect(playing.muted).toBe(true);
    await expect.poll(async () => (await videoState(page)).time).toBeGreaterThan(0.2);

    // The controls: pause and play again, unmute.
    const frame = page.locator(".showcase-frame");
    await frame.hover();
    await page.getByRole("button", { name: "Pause video" }).click();
    await expect.poll(async () => (await videoState(page)).paused).toBe(true);
    const pausedAt = (await videoState(page)).time;
    await page.waitForTimeout(400);
    expect((await videoState(page)).time).toBe(pausedAt);
    await page.getByRole("button", { name: "Unmute video" }).click();
    await expect.poll(async () => (await videoState(page)).muted).toBe(false);
    await page.getByRole("button", { name: "Mute video" }).waitFor();

    // The arrows show beside the video's middle, never over its controls' band.
    const box = (await page.locator(".showcase-item.is-current video").boundingBox())!;
    const frameBox = (await frame.boundingBox())!;
    const left = page.getByRole("button", { name: "Previous" });
    await page.mouse.move(frameBox.x + frameBox.width * 0.1, box.y + box.height / 2);
    await expect.poll(() => left.evaluate((b) => b.classList.contains("is-shown"))).toBe(true);
    await page.mouse.move(frameBox.x + frameBox.width * 0.1, box.y + box.height - 10);
    await expect.poll(() => left.evaluate((b) => b.classList.contains("is-shown"))).toBe(false);

    // Played on to its end, the carousel moves on to the picture three seconds later.
    await page.getByRole("button", { name: "Play video" }).click();
    await expect.poll(async () => (await clipLog()).ended).toBeDefined();
    expect((await videoState(page)).current).toBe("video");
    await expect.poll(async () => (await clipLog()).moved).toBeDefined();
    log = await clipLog();
    expect(log.moved! - log.ended!).toBeGreaterThanOrEqual(2900);
    expect(log.moved! - log.ended!).toBeLessThan(8000);
    expect((await videoState(page)).slide).toBe("Slide 2");
    await page.close();
  });
});
