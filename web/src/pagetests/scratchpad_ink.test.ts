// @vitest-environment node
// Drawing on the Scratchpad page in Chromium against the stand-in: pen strokes with real pointer
// events, grouping, the eraser, selecting, moving, resizing and deleting a drawing, and the caption
// request with its tip.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { pageEnvForFile, signedIn } from "./harness";
import { pngSize } from "../../../tests/standin/functions.mjs";

const env = pageEnvForFile({ get_hold_to_record: false });

const CAPTION_PATH = "/functions/v1/caption-ink-sketch";

/**
 * Screen position of a point of the page surface (the window's own scaling included): from the drawing
 * layer's origin, at the sheet's scale (the layer has no size of its own while no tool is equipped).
 */
async function screen(page: Page, x: number, y: number): Promise<[number, number]> {
  const box = (await page.locator(".sp-ink-layer").boundingBox())!;
  const f = (await page.getByRole("textbox", { name: "Scratchpad page" }).boundingBox())!.width / 4800;
  return [box.x + x * f, box.y + y * f];
}

/** A drag with the mouse through the given points of the page surface. */
async function drag(page: Page, points: Array<[number, number]>, steps = 8) {
  await page.mouse.move(...(await screen(page, ...points[0])));
  await page.mouse.down();
  for (const [x, y] of points.slice(1)) await page.mouse.move(...(await screen(page, x, y)), { steps });
  await page.mouse.up();
}

const drawingBoxes = (page: Page) =>
  page.locator(".sp-ink-drawing").evaluateAll((els) =>
    els.map((el) => {
      const s = (el as HTMLElement).style;
      return { id: el.getAttribute("data-ink-id"), x: parseFloat(s.left), y: parseFloat(s.top), w: parseFloat(s.width), h: parseFloat(s.height), strokes: el.querySelectorAll("polyline").length };
    }),
  );

const lastPadText = async (page: Page) =>
  ((await env.calls(page)).filter((c) => c.cmd === "update_scratchpad_voice_cache").at(-1)?.args as { text?: string } | undefined)?.text ?? "";

const captionRequests = async () =>
  ((await env.standin.control("GET", `/requests?path=${CAPTION_PATH}`)) as { requests: Array<{ headers: Record<string, string>; body: { imageBase64?: string } }> }).requests;

const jwtSub = (bearer: string) => JSON.parse(Buffer.from(bearer.replace(/^Bearer /, "").split(".")[1], "base64url").toString()).sub as string;

describe("scratchpad ink", () => {
  it("pen strokes group into drawings, are stored, and get a caption shown in the tip", async () => {
    const { page, userId } = await signedIn(env, "ink@example.com");
    await env.standin.control("POST", "/script", { method: "POST", path: CAPTION_PATH, status: 200, body: { caption: "a wavy line" }, times: null });
    await page.evaluate(() => (window.location.hash = "#/scratchpad"));
    await page.getByRole("textbox", { name: "Scratchpad page" }).waitFor();

    await page.getByRole("button", { name: "Pen", exact: true }).click();
    await expect.poll(() => page.getByText("Right click to unequip pen").count()).toBe(1);
    await expect.poll(() => page.getByRole("slider", { name: "Pen thickness" }).inputValue()).toBe("3");
    await page.locator(".sp-ink-layer[data-armed='true']").waitFor();
    await drag(page, [
      [200, 150],
      [260, 170],
      [320, 150],
    ]);
    await expect.poll(async () => (await drawingBoxes(page)).length).toBe(1);
    const first = (await drawingBoxes(page))[0];
    // Padded by the pen width (3 px) around the points.
    expect(first.x).toBeCloseTo(197, 0);
    expect(first.w).toBeCloseTo(126, 0);
    expect(await page.locator(".sp-ink-drawing polyline").first().getAttribute("stroke")).toBe("#5c5c5c");

    // 30 px to the right at the same height: the same drawing; far below: a new one.
    await drag(page, [
      [353, 150],
      [400, 160],
    ]);
    await drag(page, [
      [200, 450],
      [300, 450],
    ]);
    await expect.poll(async () => (await drawingBoxes(page)).map((d) => d.strokes)).toEqual([2, 1]);
    await expect.poll(() => lastPadText(page)).toMatch(/data-sp-ink="2\|ink_[0-9a-z]+_[0-9a-z]{6}\|4800\|/);

    // The caption request: the user's token and a 1024 × 1024 PNG, one per drawing after the last change.
    await expect.poll(async () => (await captionRequests()).length).toBeGreaterThanOrEqual(1);
    const req = (await captionRequests())[0];
    expect(jwtSub(req.headers.authorization)).toBe(userId);
    expect(req.headers.apikey).toBe(env.standin.anonKey);
    expect(pngSize(req.body.imageBase64)).toEqual({ width: 1024, height: 1024 });

    // Unequip with a right click, then hover the first drawing: the tip 14 px below right of the pointer.
    await page.mouse.click(...(await screen(page, 800, 600)), { button: "right" });
    await expect.poll(() => page.getByText("Right click to unequip pen").count()).toBe(0);
    const [hx, hy] = await screen(page, 260, 168);
    await page.mouse.move(hx - 2, hy);
    await page.mouse.move(hx, hy);
    const tip = page.locator(".sp-ink-tip");
    await expect.poll(() => tip.textContent()).toBe("a wavy line");
    const tipBox = (await tip.boundingBox())!;
    expect(Math.abs(tipBox.x - (hx + 14))).toBeLessThan(1.5);
    expect(Math.abs(tipBox.y - (hy + 14))).toBeLessThan(1.5);
    await expect.poll(() => lastPadText(page)).toContain("|a%20wavy%20line|");
  });

  it("the eraser splits and removes strokes; a drawing is selected, moved, resized and deleted", async () => {
    const { page } = await signedIn(env, "eraser@example.com");
    await page.evaluate(() => (window.location.hash = "#/scratchpad"));
    await page.getByRole("textbox", { name: "Scratchpad page" }).waitFor();
    await page.getByRole("button", { name: "Pen", exact: true }).click();
    await page.locator(".sp-ink-layer[data-armed='true']").waitFor();
    await drag(page, [
      [200, 150],
      [400, 190],
      [600, 150],
    ], 20);
    await drag(page, [
      [200, 450],
      [260, 450],
    ]);
    await expect.poll(async () => (await drawingBoxes(page)).map((d) => d.strokes)).toEqual([1, 1]);

    // Undo while a stroke is being drawn cancels only that stroke.
    await page.mouse.move(...(await screen(page, 200, 600)));
    await page.mouse.down();
    await page.mouse.move(...(await screen(page, 300, 620)), { steps: 5 });
    await page.keyboard.press("Control+z");
    await page.mouse.move(...(await screen(page, 350, 600)), { steps: 3 });
    await page.mouse.up();
    await page.waitForTimeout(300);
    expect((await drawingBoxes(page)).map((d) => d.strokes)).toEqual([1, 1]);

    await page.getByRole("button", { name: "Unequip pen" }).click();
    await page.getByRole("button", { name: "Eraser", exact: true }).click();
    await expect.poll(() => page.getByText("Right click to unequip eraser").count()).toBe(1);
    await page.locator(".sp-ink-layer[data-armed='true']").waitFor();
    // Across the middle of the long stroke: two pieces, the box unchanged.
    const before = (await drawingBoxes(page))[0];
    await drag(page, [
      [400, 100],
      [400, 260],
    ]);
    await expect.poll(async () => (await drawingBoxes(page))[0]?.strokes).toBe(2);
    expect((await drawingBoxes(page))[0].w).toBe(before.w);
    // All of the short stroke: its drawing goes.
    await drag(page, [
      [180, 450],
      [280, 450],
    ], 20);
    await expect.poll(async () => (await drawingBoxes(page)).length).toBe(1);

    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByText("Right click to unequip eraser").count()).toBe(0);

    // Two presses select it; a drag moves it.
    await page.mouse.dblclick(...(await screen(page, 250, 150)));
    await expect.poll(() => page.locator(".sp-ink-handle").count()).toBe(8);
    const sel = (await drawingBoxes(page))[0];
    await drag(page, [
      [250, 150],
      [350, 200],
    ], 6);
    await expect.poll(async () => Math.abs((await drawingBoxes(page))[0].x - (sel.x + 100))).toBeLessThan(1);
    expect(Math.abs((await drawingBoxes(page))[0].y - (sel.y + 50))).toBeLessThan(1);

    // The east handle doubles the width and scales the height with it, centred.
    const moved = (await drawingBoxes(page))[0];
    const handle = (await page.locator(".sp-ink-handle--e").boundingBox())!;
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    const f = (await page.getByRole("textbox", { name: "Scratchpad page" }).boundingBox())!.width / 4800;
    await page.mouse.move(handle.x + handle.width / 2 + moved.w * f, handle.y + handle.height / 2, { steps: 6 });
    await page.mouse.up();
    await expect.poll(async () => Math.abs((await drawingBoxes(page))[0].w - moved.w * 2)).toBeLessThan(2);
    const resized = (await drawingBoxes(page))[0];
    expect(Math.abs(resized.h / resized.w - moved.h / moved.w)).toBeLessThan(0.01);
    expect(Math.abs(resized.y + resized.h / 2 - (moved.y + moved.h / 2))).toBeLessThan(0.5);
    expect(resized.x).toBeCloseTo(moved.x, 1);
    const storedWidth = async () => Number(/data-sp-ink="([^"]*)"/.exec(await lastPadText(page))?.[1].split("|")[5]);
    await expect.poll(storedWidth).toBeCloseTo(resized.w, 1);

    // The context menu on the selected drawing deletes it after its exit animation; the page forgets it.
    const [mx, my] = await screen(page, resized.x + resized.w / 2, resized.y + resized.h / 2);
    await page.mouse.click(mx, my, { button: "right" });
    await page.getByRole("menuitem", { name: "Delete drawing" }).click();
    await expect.poll(async () => (await drawingBoxes(page)).length).toBe(0);
    await expect.poll(() => lastPadText(page)).not.toContain("data-sp-ink");
  });
});

describe("palm rejection and deleting", () => {
  it("ignores mouse presses for 800 ms after pen activity, then takes them again; Delete key and button remove a drawing", async () => {
    const { page } = await signedIn(env, "palm@example.com");
    await page.evaluate(() => (window.location.hash = "#/scratchpad"));
    await page.getByRole("textbox", { name: "Scratchpad page" }).waitFor();
    await page.getByRole("button", { name: "Pen", exact: true }).click();
    await page.locator(".sp-ink-layer[data-armed='true']").waitFor();
    const cdp = await page.context().newCDPSession(page);
    const pen = async (type: "mousePressed" | "mouseMoved" | "mouseReleased", x: number, y: number) => {
      const [sx, sy] = await screen(page, x, y);
      await cdp.send("Input.dispatchMouseEvent", {
        type,
        x: sx,
        y: sy,
        button: type === "mouseMoved" ? "none" : "left",
        buttons: type === "mouseReleased" ? 0 : 1,
        clickCount: 1,
        pointerType: "pen",
        force: type === "mouseReleased" ? 0 : 0.5,
      });
    };
    await pen("mousePressed", 200, 150);
    for (let x = 210; x <= 300; x += 10) await pen("mouseMoved", x, 150);
    await pen("mouseReleased", 300, 150);
    const released = Date.now();
    // The resting palm right after: nothing drawn (judged only when the press came within the 800 ms).
    await page.mouse.move(...(await screen(page, 200, 450)));
    await page.mouse.down();
    const palmMs = Date.now() - released;
    await page.mouse.move(...(await screen(page, 300, 450)), { steps: 4 });
    await page.mouse.up();
    await expect.poll(async () => (await drawingBoxes(page)).length).toBeGreaterThanOrEqual(1);
    await page.waitForTimeout(300);
    if (palmMs < 750) expect((await drawingBoxes(page)).length).toBe(1);
    else console.warn(`palm press came ${palmMs} ms after the pen: not judged`);
    const before = (await drawingBoxes(page)).length;
    await page.waitForTimeout(900);
    // Later the mouse draws again.
    await drag(page, [
      [600, 450],
      [700, 450],
    ], 4);
    await expect.poll(async () => (await drawingBoxes(page)).length).toBe(before + 1);

    // Without a tool: the Delete key removes the selected drawing, and so does its Delete button.
    await page.keyboard.press("Escape");
    await page.mouse.dblclick(...(await screen(page, 650, 450)));
    await expect.poll(() => page.locator(".sp-ink-handle").count()).toBe(8);
    await page.keyboard.press("Delete");
    await expect.poll(async () => (await drawingBoxes(page)).length).toBe(before);
    await page.mouse.dblclick(...(await screen(page, 250, 150)));
    await page.getByRole("button", { name: "Delete drawing" }).click();
    await expect.poll(async () => (await drawingBoxes(page)).length).toBe(before - 1);
  });
});
