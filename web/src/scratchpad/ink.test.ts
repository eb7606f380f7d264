// Drawings: the record's exact form, grouping strokes, erasing, resizing, and the caption queue.
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  eraseAt,
  mergeStrokeIntoDrawings,
  placeDrawing,
  readInkRecord,
  resizeBox,
  thinPoints,
  writeInkRecord,
  moveBox,
  type InkDrawing,
  type PageStroke,
} from "./ink";
import {
  busyWaitSeconds,
  CaptionQueue,
  captionImagePlan,
  InkCaptioner,
  LOG_EMPTY,
  LOG_HTTP,
  LOG_NOT_SIGNED_IN,
  LOG_REQUEST_FAILED,
  postCaption,
} from "./inkCaptions";

const W = 4800;
const line = (x0: number, y0: number, x1: number, y1: number, n = 11, w = 3): PageStroke => ({
  c: "#000000",
  w,
  p: Array.from({ length: n }, (_, i) => [x0 + ((x1 - x0) * i) / (n - 1), y0 + ((y1 - y0) * i) / (n - 1)] as [number, number]),
});
const absPoints = (d: InkDrawing) => d.strokes.map((s) => s.p.map(([x, y]) => [d.x + x * d.w, d.y + y * d.h]));

describe("ink record", () => {
  it("writes the compact form exactly", () => {
    const d: InkDrawing = { id: "ink_x_abcdef", ow: 4800, x: 120.456, y: 30, w: 64, h: 48.5, caption: "a|b", strokes: [{ c: "#000000", w: 3, p: [[0, 0], [1, 0.5]] }] };
    const rec = writeInkRecord(d);
    expect(rec).toBe("2|ink_x_abcdef|4800|120.46|30|64|48.5|a%7Cb|#000000,3,0 0 1000 500");
    expect(readInkRecord(rec)).toEqual({ ...d, x: 120.46 });
  });

  it.each([
    ["zero width", "2|i|4800|0|0|0|10||#000,2,0 0 1000 1000"],
    ["no stroke of two points", "2|i|4800|0|0|10|10||#000,2,0 0;#000,2,5"],
  ])("does not read a record with %s", (_n, rec) => expect(readInkRecord(rec)).toBeNull());
});

describe("merging a stroke", () => {
  const first = () => mergeStrokeIntoDrawings([], line(100, 100, 200, 100), W, "ink_a");

  it("pads the new box by the stroke width and keeps points relative to it", () => {
    const [d] = first();
    expect(d).toMatchObject({ id: "ink_a", ow: W, x: 97, y: 96, w: 106, h: 8, caption: "" });
    expect(absPoints(d)[0][0]).toEqual([100, 100]);
  });

  it.each([
    [30, 1],
    [60, 2],
  ])("a stroke %i px right of a drawing's box at the same height gives %i drawing(s)", (gap, count) => {
    const base = first();
    const right = base[0].x + base[0].w;
    const next = mergeStrokeIntoDrawings(base, line(right + gap, 100, right + gap + 50, 100), W, "ink_b");
    expect(next).toHaveLength(count);
    if (count === 1) {
      const d = next[0];
      expect(d.id).toBe("ink_a");
      expect(d.strokes).toHaveLength(2);
      // Both strokes keep their place on the page in the union box.
      expect(absPoints(d)[0][0][0]).toBeCloseTo(100, 6);
      expect(absPoints(d)[1][10][0]).toBeCloseTo(right + gap + 50, 6);
      expect(d.x + d.w).toBeCloseTo(right + gap + 53, 6);
    }
  });

  it("does not join a drawing far above, and joins the nearest of two candidates in its own scale", () => {
    const base = first();
    expect(mergeStrokeIntoDrawings(base, line(100, 160, 200, 160), W)).toHaveLength(2);
    // A drawing made on a page half as wide: its box doubles on this page; widths halve into its scale.
    const half: InkDrawing = { id: "ink_h", ow: 2400, x: 500, y: 50, w: 50, h: 4, caption: "cat", strokes: [{ c: "#000", w: 2, p: [[0, 0.5], [1, 0.5]] }] };
    const two = [...base, half];
    const merged = mergeStrokeIntoDrawings(two, line(1110, 100, 1150, 100), W);
    expect(merged).toHaveLength(2);
    const h = merged[1];
    expect(h).toMatchObject({ id: "ink_h", ow: 2400, caption: "cat" });
    expect(h.strokes[1].w).toBe(1.5);
    expect((h.x + h.w) * 2).toBeCloseTo(1153, 6);
  });

  it("thins long strokes to 4000 points keeping both ends", () => {
    const pts = Array.from({ length: 9001 }, (_, i) => i);
    const t = thinPoints(pts);
    expect(t).toHaveLength(4000);
    expect(t[0]).toBe(0);
    expect(t[3999]).toBe(9000);
    expect(thinPoints([1, 2, 3])).toEqual([1, 2, 3]);
  });
});

describe("erasing", () => {
  it("splits a stroke through its middle and removes a drawing with nothing left", () => {
    const drawings = mergeStrokeIntoDrawings([], line(100, 100, 500, 100, 41), W, "ink_a");
    const cut = eraseAt(drawings, [300, 100], 28, W);
    expect(cut).toHaveLength(1);
    expect(cut[0].strokes).toHaveLength(2);
    expect(cut[0].x).toBe(drawings[0].x);
    expect(cut[0].w).toBe(drawings[0].w);
    // 28 + width 3 = 31 px: points at 270..330 go.
    const xs = absPoints(cut[0]).map((s) => s.map(([x]) => Math.round(x)));
    expect(xs[0].at(-1)).toBe(260);
    expect(xs[1][0]).toBe(340);
    expect(eraseAt(cut, [700, 700], 28, W)).toBe(cut);
    let left = cut;
    for (let x = 100; x <= 500; x += 20) left = eraseAt(left, [x, 100], 28, W);
    expect(left).toEqual([]);
  });
});

describe("resizing and moving", () => {
  const box = { x: 100, y: 100, w: 100, h: 50 };
  it.each([
    ["se uniform by the axis that moved more", "se", 100, 10, false, { x: 100, y: 100, w: 200, h: 100 }],
    ["nw uniform anchored at se", "nw", 50, 0, false, { x: 150, y: 125, w: 50, h: 25 }],
    ["e side keeps the vertical centre", "e", 100, 0, false, { x: 100, y: 75, w: 200, h: 100 }],
    ["uniform never below 24", "se", -1000, 0, false, { x: 100, y: 100, w: 48, h: 24 }],
    ["uniform never above 4200", "se", 10000, 0, false, { x: 100, y: 100, w: 4200, h: 2100 }],
    ["shift moves one side freely", "e", 50, 0, true, { x: 100, y: 100, w: 150, h: 50 }],
    ["shift clamps each side to 24", "nw", 500, 500, true, { x: 176, y: 126, w: 24, h: 24 }],
    ["shift clamps each side to 4200", "s", 0, 9000, true, { x: 100, y: 100, w: 100, h: 4200 }],
  ] as const)("%s", (_n, handle, dx, dy, free, want) => {
    const got = resizeBox(box, handle, dx, dy, free);
    for (const k of ["x", "y", "w", "h"] as const) expect(got[k]).toBeCloseTo(want[k], 6);
  });

  it("scales stroke widths by the square root of the area factor, never below 0.55 px", () => {
    const d: InkDrawing = { id: "i", ow: W, x: 100, y: 100, w: 100, h: 50, caption: "", strokes: [{ c: "#000", w: 4, p: [[0, 0], [1, 1]] }, { c: "#000", w: 1, p: [[0, 0], [1, 1]] }] };
    const big = placeDrawing(d, { x: 100, y: 100, w: 400, h: 200 }, W);
    expect(big.strokes.map((s) => s.w)).toEqual([16, 4]);
    const small = placeDrawing(d, { x: 100, y: 100, w: 25, h: 12.5 }, W);
    expect(small.strokes.map((s) => s.w)).toEqual([1, 0.55]);
    const moved = placeDrawing(d, moveBox({ x: 100, y: 100, w: 100, h: 50 }, 99999, -500), W);
    expect(moved).toMatchObject({ x: 4700, y: 0, w: 100, h: 50 });
    expect(moved.strokes).toBe(d.strokes);
  });
});

describe("caption picture", () => {
  it("fits the box inside the 32 px margin and darkens white strokes", () => {
    const d: InkDrawing = { id: "i", ow: 2400, x: 0, y: 0, w: 100, h: 50, caption: "", strokes: [{ c: "#FFF", w: 2, p: [[0, 0], [1, 1]] }, { c: "#ff0000", w: 0.1, p: [[0, 0], [1, 1]] }] };
    const plan = captionImagePlan(d, 4800);
    // The box is 200×100 on this page: scaled by 960/200.
    expect(plan.scale).toBeCloseTo(4.8, 9);
    expect(plan.strokes[0].colour).toBe("#111111");
    expect(plan.strokes[0].points[0]).toEqual([32, 32 + 240]);
    expect(plan.strokes[0].points[1]).toEqual([992, 32 + 240 + 480]);
    expect(plan.strokes[0].width).toBeCloseTo(1.15 * 4 * 4.8, 9);
    expect(plan.strokes[1].width).toBeCloseTo(2.4, 9);
  });
});

describe("caption request", () => {
  afterEach(() => vi.restoreAllMocks());
  const settings = () => ({ url: "http://backend", anonKey: "anon" });
  const reply = (status: number, body: unknown, headers: Record<string, string> = {}) => async () => new Response(JSON.stringify(body), { status, headers });

  it("posts the picture with the user's token and the public key, and trims the caption", async () => {
    const calls: Array<[string, RequestInit]> = [];
    const caption = await postCaption("AAAA", "tok", {
      settings,
      fetch: async (url, init) => {
        calls.push([url, init]);
        return new Response(JSON.stringify({ caption: "  a cat " }), { status: 200 });
      },
    });
    expect(caption).toBe("a cat");
    expect(calls[0][0]).toBe("http://backend/functions/v1/caption-ink-sketch");
    expect(calls[0][1].headers).toMatchObject({ Authorization: "Bearer tok", apikey: "anon", "Content-Type": "application/json" });
    expect(JSON.parse(calls[0][1].body as string)).toEqual({ imageBase64: "AAAA" });
  });

  it.each([
    ["a transport failure", async () => Promise.reject(new TypeError("Failed to fetch")), LOG_REQUEST_FAILED, []],
    ["a failure status", reply(500, { error: "boom" }), LOG_HTTP, []],
    ["a busy reply with Retry-After 120", reply(429, { error: "busy" }, { "Retry-After": "120" }), LOG_HTTP, [60_000]],
    ["a busy reply with Retry-After 1", reply(429, {}, { "Retry-After": "1" }), LOG_HTTP, [5_000]],
    ["a busy reply without Retry-After", reply(429, {}), LOG_HTTP, [10_000]],
    ["an empty caption", reply(200, { caption: "  " }), LOG_EMPTY, []],
  ] as const)("%s gives no caption and logs", async (_n, fetch, log, waits) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const slept: number[] = [];
    expect(await postCaption("AAAA", "tok", { settings, fetch, sleep: async (ms) => void slept.push(ms) })).toBeNull();
    expect(warn.mock.calls[0][0]).toBe(log);
    if (log === LOG_HTTP) expect(typeof warn.mock.calls[0][1]).toBe("number");
    expect(slept).toEqual(waits);
  });

  it("reads Retry-After", () => {
    expect([busyWaitSeconds("120"), busyWaitSeconds("0"), busyWaitSeconds(null), busyWaitSeconds("soon"), busyWaitSeconds("30")]).toEqual([60, 5, 10, 10, 30]);
  });
});

describe("caption queue", () => {
  const manual = () => {
    const sleeps: Array<{ ms: number; go: () => void }> = [];
    return { sleeps, sleep: (ms: number) => new Promise<void>((go) => sleeps.push({ ms, go })) };
  };
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it("runs one job at a time with the gap after each, replacing a waiting job of the same key", async () => {
    const t = manual();
    const q = new CaptionQueue({ isOnline: () => true, sleep: t.sleep });
    const order: string[] = [];
    const a = q.enqueue("u:1", async () => (order.push("a"), "A"));
    const b = q.enqueue("u:2", async () => (order.push("b"), "B"));
    const b2 = q.enqueue("u:2", async () => (order.push("b2"), "B2"));
    expect(await b).toBeNull();
    expect(await a).toBe("A");
    await flush();
    expect(order).toEqual(["a"]);
    expect(t.sleeps.map((s) => s.ms)).toEqual([2000]);
    t.sleeps[0].go();
    expect(await b2).toBe("B2");
    expect(order).toEqual(["a", "b2"]);
  });

  it("retries every 2000 ms while offline", async () => {
    const t = manual();
    let online = false;
    const q = new CaptionQueue({ isOnline: () => online, sleep: t.sleep });
    let ran = false;
    const r = q.enqueue("u:1", async () => ((ran = true), "x"));
    await flush();
    expect(t.sleeps.map((s) => s.ms)).toEqual([2000]);
    t.sleeps[0].go();
    await flush();
    expect(ran).toBe(false);
    expect(t.sleeps).toHaveLength(2);
    online = true;
    t.sleeps[1].go();
    expect(await r).toBe("x");
    expect(ran).toBe(true);
  });
});

describe("caption scheduling", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const drawing: InkDrawing = { id: "ink_a", ow: W, x: 0, y: 0, w: 10, h: 10, caption: "", strokes: [{ c: "#000", w: 2, p: [[0, 0], [1, 1]] }] };

  function setup(over: Partial<ConstructorParameters<typeof InkCaptioner>[0]> = {}) {
    const posts: string[] = [];
    const applied: Array<[string, string]> = [];
    let user: string | null = "u1";
    const queue = new CaptionQueue({ isOnline: () => true, sleep: async () => {} });
    const c = new InkCaptioner({
      getDrawing: (id) => (id === drawing.id ? drawing : null),
      applyCaption: (id, cap) => applied.push([id, cap]),
      session: async () => (user ? { userId: user, accessToken: `tok-${user}` } : null),
      currentUserId: () => user,
      render: () => "PNG",
      post: async (_img, tok) => {
        posts.push(tok);
        return "a cat";
      },
      queue,
      ...over,
    });
    return { c, posts, applied, setUser: (u: string | null) => (user = u) };
  }

  it("two changes within 350 ms send one request, whose caption is applied", async () => {
    vi.useFakeTimers();
    const s = setup();
    s.c.schedule("ink_a");
    await vi.advanceTimersByTimeAsync(200);
    s.c.schedule("ink_a");
    await vi.advanceTimersByTimeAsync(349);
    expect(s.posts).toEqual([]);
    expect(s.c.isPending("ink_a")).toBe(true);
    await vi.advanceTimersByTimeAsync(10);
    expect(s.posts).toEqual(["tok-u1"]);
    expect(s.applied).toEqual([["ink_a", "a cat"]]);
    expect(s.c.isPending("ink_a")).toBe(false);
  });

  it("waits while a stroke is in progress, skips a gone drawing, and logs when signed out", async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    let busy = true;
    const s = setup({ busy: () => busy });
    s.c.schedule("ink_a");
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.posts).toEqual([]);
    busy = false;
    await vi.advanceTimersByTimeAsync(400);
    expect(s.posts).toHaveLength(1);
    s.c.schedule("ink_gone");
    await vi.advanceTimersByTimeAsync(400);
    expect(s.posts).toHaveLength(1);
    s.setUser(null);
    s.c.schedule("ink_a");
    await vi.advanceTimersByTimeAsync(400);
    expect(warn).toHaveBeenCalledWith(LOG_NOT_SIGNED_IN);
    expect(s.posts).toHaveLength(1);
  });

  it("drops a caption for a user who signed out meanwhile, and a superseded request's", async () => {
    vi.useFakeTimers();
    let release: (v: string) => void = () => {};
    const s = setup({ post: (_i, _t) => new Promise<string | null>((r) => (release = r)) });
    s.c.schedule("ink_a");
    await vi.advanceTimersByTimeAsync(400);
    s.setUser("u2");
    release("late");
    await vi.advanceTimersByTimeAsync(1);
    expect(s.applied).toEqual([]);

    s.setUser("u1");
    s.c.schedule("ink_a");
    await vi.advanceTimersByTimeAsync(400);
    const first = release;
    // A newer change while the first request is in flight: the first reply is stale.
    s.c.schedule("ink_a");
    await vi.advanceTimersByTimeAsync(400);
    first("stale");
    await vi.advanceTimersByTimeAsync(1);
    expect(s.applied).toEqual([]);
    release("fresh");
    await vi.advanceTimersByTimeAsync(1);
    expect(s.applied).toEqual([["ink_a", "fresh"]]);
  });
});

describe("live stroke drawing", () => {
  it("drawn a few points at a time, traces the same curves as drawn whole", async () => {
    const { drawLiveStroke, drawStrokeTail } = await import("./InkLayer");
    const recorder = () => {
      const calls: string[] = [];
      const ctx = new Proxy({} as Record<string, unknown>, {
        get: (_t, name) => (...args: number[]) => {
          if (name === "quadraticCurveTo" || name === "lineTo" || name === "arc") calls.push(`${String(name)}(${args.slice(0, 4).map((a) => a.toFixed(3)).join(",")})`);
        },
        set: () => true,
      }) as unknown as CanvasRenderingContext2D;
      return { ctx, calls };
    };
    const stroke = { c: "#000", w: 3, p: Array.from({ length: 23 }, (_, i) => [i * 3, (i * i) % 17] as [number, number]) };
    const whole = recorder();
    drawLiveStroke(whole.ctx, stroke);
    const parts = recorder();
    let from = -1;
    for (let n = 1; n <= stroke.p.length; n += 4) from = drawStrokeTail(parts.ctx, { ...stroke, p: stroke.p.slice(0, n) }, from, false);
    drawStrokeTail(parts.ctx, stroke, from, true);
    // The incremental form starts with a dot; the whole form draws one only for a single point.
    expect(parts.calls[0]).toMatch(/^arc/);
    expect(parts.calls.slice(1)).toEqual(whole.calls);
  });
});

describe("a page's drawings", () => {
  it("are read from its ink slots, written back after its text, and read again as the same objects", async () => {
    const { pageDrawings, withPageDrawings } = await import("./inkPage");
    const a: InkDrawing = { id: "ink_a", ow: W, x: 1, y: 2, w: 30, h: 40, caption: 'say "hi" & <b>', strokes: [{ c: "#000", w: 2, p: [[0, 0], [1, 1]] }] };
    const b: InkDrawing = { ...a, id: "ink_b", caption: "" };
    const html = withPageDrawings("<div>Plan</div>", [a, b]);
    expect(html.startsWith("<div>Plan</div>")).toBe(true);
    expect(pageDrawings(html)).toEqual([a, b]);
    expect(pageDrawings(html)[0]).toBe(pageDrawings(`<div>x</div>${html}`)[0]);
    // A slot written with single quotes, and a duplicate id, still read right.
    const odd = `<div>t</div><div class='sp-ink-slot' data-sp-ink='${writeInkRecord(b)}'></div><div data-sp-ink="${writeInkRecord(b)}"></div>`;
    expect(pageDrawings(odd).map((d) => d.id)).toEqual(["ink_b"]);
    expect(withPageDrawings(html, [])).toBe("<div>Plan</div>");
    expect(withPageDrawings(withPageDrawings("", [a]), [])).toBe("");
  });
});
