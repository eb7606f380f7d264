// Captions for ink drawings: the picture sent to the captioning service, the one-at-a-time request
// queue shared by the whole window, and the per-editor scheduler that asks for a caption a moment
// after a drawing stops changing.
import { backendFetch, isNetworkOnline } from "../backend/backendFetch";
import { backendSettings } from "../backend/config";
import { drawingBox, hasDrawnStroke, INK, type InkDrawing } from "./ink";

export const inkCaptionTimings = {
  debounceMs: 350,
  queueGapMs: 2000,
  offlineRetryMs: 2000,
  requestTimeoutMs: 16_000,
  busyMinS: 5,
  busyMaxS: 60,
  busyMissingS: 10,
};

export const CAPTION_IMAGE_SIZE = 1024;
export const CAPTION_IMAGE_MARGIN = 32;

export const LOG_NOT_SIGNED_IN = "[ink-caption] skipped — not signed in";
export const LOG_REQUEST_FAILED = "[ink-caption] request failed";
export const LOG_HTTP = "[ink-caption] HTTP";
export const LOG_EMPTY = "[ink-caption] empty caption in reply";

const sleepMs = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// ---- the picture ----------------------------------------------------------------------------------

export interface CaptionStrokePlan {
  colour: string;
  width: number;
  points: Array<[number, number]>;
}

/** Where each stroke lands on the white square: the box scaled to fit inside the margin, centred. */
export function captionImagePlan(d: InkDrawing, pageWidth: number): { scale: number; strokes: CaptionStrokePlan[] } {
  const raw = drawingBox(d, pageWidth);
  const w = Math.max(INK.minBoxPx, raw.w);
  const h = Math.max(INK.minBoxPx, raw.h);
  const inner = CAPTION_IMAGE_SIZE - 2 * CAPTION_IMAGE_MARGIN;
  const scale = Math.min(inner / w, inner / h);
  const ox = CAPTION_IMAGE_MARGIN + (inner - w * scale) / 2;
  const oy = CAPTION_IMAGE_MARGIN + (inner - h * scale) / 2;
  const k = raw.w / Math.max(1e-9, d.w);
  const strokes = d.strokes.map((s) => {
    const c = s.c.trim().toLowerCase();
    return {
      colour: c === "#ffffff" || c === "#fff" ? "#111111" : s.c,
      width: Math.max(1.15 * s.w * k, 2.4 / scale) * scale,
      points: s.p.map(([px, py]) => [ox + px * w * scale, oy + py * h * scale] as [number, number]),
    };
  });
  return { scale, strokes };
}

/** The drawing as a 1024×1024 PNG on white, Base64 without a data-URL prefix. */
export function renderCaptionImage(d: InkDrawing, pageWidth: number): string {
  const canvas = document.createElement("canvas");
  canvas.width = CAPTION_IMAGE_SIZE;
  canvas.height = CAPTION_IMAGE_SIZE;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("no 2D canvas");
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, CAPTION_IMAGE_SIZE, CAPTION_IMAGE_SIZE);
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  for (const s of captionImagePlan(d, pageWidth).strokes) {
    ctx.strokeStyle = s.colour;
    ctx.lineWidth = s.width;
    ctx.beginPath();
    s.points.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
    ctx.stroke();
  }
  const url = canvas.toDataURL("image/png");
  return url.slice(url.indexOf(",") + 1);
}

// ---- the request ----------------------------------------------------------------------------------

/** Seconds to hold the queue after a busy reply. */
export function busyWaitSeconds(retryAfter: string | null | undefined, t = inkCaptionTimings): number {
  const n = retryAfter == null || retryAfter.trim() === "" ? NaN : Number(retryAfter.trim());
  if (!Number.isFinite(n)) return t.busyMissingS;
  return Math.min(t.busyMaxS, Math.max(t.busyMinS, n));
}

export interface CaptionPostDeps {
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  sleep: (ms: number) => Promise<void>;
  settings: () => { url: string; anonKey: string };
  timings: typeof inkCaptionTimings;
}

const defaultPostDeps: CaptionPostDeps = {
  fetch: (url, init) => backendFetch(url, init),
  sleep: sleepMs,
  settings: backendSettings,
  timings: inkCaptionTimings,
};

/** Posts the picture; the trimmed caption, or null (logged) on any failure. A busy reply holds the caller. */
export async function postCaption(imageBase64: string, accessToken: string, deps: Partial<CaptionPostDeps> = {}): Promise<string | null> {
  const d = { ...defaultPostDeps, ...deps };
  const { url, anonKey } = d.settings();
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), d.timings.requestTimeoutMs);
  let res: Response;
  let body: unknown = null;
  try {
    res = await d.fetch(`${url}/functions/v1/caption-ink-sketch`, {
      method: "POST",
      headers: { Authorization: `Bearer ${accessToken}`, apikey: anonKey, "Content-Type": "application/json" },
      body: JSON.stringify({ imageBase64 }),
      signal: abort.signal,
    });
    const text = await res.text();
    try {
      body = JSON.parse(text);
    } catch {
      body = null;
    }
  } catch (e) {
    console.warn(LOG_REQUEST_FAILED, e);
    return null;
  } finally {
    clearTimeout(timer);
  }
  const o = body && typeof body === "object" ? (body as Record<string, unknown>) : {};
  if (!res.ok) {
    console.warn(LOG_HTTP, res.status, o.error ?? "");
    if (res.status === 429) await d.sleep(busyWaitSeconds(res.headers.get("Retry-After"), d.timings) * 1000);
    return null;
  }
  const caption = typeof o.caption === "string" ? o.caption.trim() : "";
  if (!caption) {
    console.warn(LOG_EMPTY);
    return null;
  }
  return caption;
}

// ---- the queue ------------------------------------------------------------------------------------

interface Waiting {
  key: string;
  job: () => Promise<unknown>;
  resolve: (v: unknown) => void;
}

export interface CaptionQueueDeps {
  isOnline: () => boolean;
  sleep: (ms: number) => Promise<void>;
  timings: typeof inkCaptionTimings;
}

/** Runs one job at a time, a pause after each; a job waiting under the same key is replaced. */
export class CaptionQueue {
  private waiting: Waiting[] = [];
  private running = false;
  private deps: CaptionQueueDeps;

  constructor(deps: Partial<CaptionQueueDeps> = {}) {
    this.deps = { isOnline: () => isNetworkOnline(), sleep: sleepMs, timings: inkCaptionTimings, ...deps };
  }

  /** The job's result; null when a newer job under the key replaced it or it failed. */
  enqueue<T>(key: string, job: () => Promise<T | null>): Promise<T | null> {
    return new Promise<T | null>((resolve) => {
      const entry: Waiting = { key, job, resolve: resolve as (v: unknown) => void };
      const at = this.waiting.findIndex((w) => w.key === key);
      if (at >= 0) {
        this.waiting[at].resolve(null);
        this.waiting[at] = entry;
      } else this.waiting.push(entry);
      void this.pump();
    });
  }

  get size(): number {
    return this.waiting.length;
  }

  private async pump(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      while (this.waiting.length) {
        while (!this.deps.isOnline()) await this.deps.sleep(this.deps.timings.offlineRetryMs);
        const next = this.waiting.shift();
        if (!next) break;
        let result: unknown = null;
        try {
          result = await next.job();
        } catch {
          result = null;
        }
        next.resolve(result ?? null);
        await this.deps.sleep(this.deps.timings.queueGapMs);
      }
    } finally {
      this.running = false;
    }
  }
}

/** The window's one queue. */
export const captionQueue = new CaptionQueue();

// ---- scheduling per editor ------------------------------------------------------------------------

export interface CaptionSession {
  userId: string;
  accessToken: string;
}

export interface InkCaptionerDeps {
  /** The drawing as it is now, on whichever page holds it. */
  getDrawing: (id: string) => InkDrawing | null;
  pageWidth: () => number;
  /** A stroke or an erase in progress: captions wait. */
  busy: () => boolean;
  applyCaption: (id: string, caption: string) => void;
  onPendingChange?: (id: string, pending: boolean) => void;
  session: () => Promise<CaptionSession | null>;
  currentUserId: () => string | null;
  render: (d: InkDrawing, pageWidth: number) => string | Promise<string>;
  post: (imageBase64: string, accessToken: string) => Promise<string | null>;
  queue: CaptionQueue;
  timings: typeof inkCaptionTimings;
}

/** Caption timers and sequence numbers of one editor. */
export class InkCaptioner {
  private timers = new Map<string, ReturnType<typeof setTimeout>>();
  private seq = new Map<string, number>();
  private pendingIds = new Set<string>();
  private disposed = false;
  private deps: InkCaptionerDeps;

  constructor(deps: Pick<InkCaptionerDeps, "getDrawing" | "applyCaption"> & Partial<InkCaptionerDeps>) {
    this.deps = {
      pageWidth: () => 4800,
      busy: () => false,
      session: async () => null,
      currentUserId: () => null,
      render: renderCaptionImage,
      post: (img, token) => postCaption(img, token),
      queue: captionQueue,
      timings: inkCaptionTimings,
      ...deps,
    };
  }

  /** (Re)starts the drawing's timer. */
  schedule(id: string): void {
    if (this.disposed) return;
    const old = this.timers.get(id);
    if (old !== undefined) clearTimeout(old);
    this.timers.set(
      id,
      setTimeout(() => this.fire(id), this.deps.timings.debounceMs),
    );
  }

  isPending(id: string): boolean {
    return this.pendingIds.has(id) || this.timers.has(id);
  }

  /** Hovering a drawing without caption or request asks for one. */
  hover(d: InkDrawing): void {
    if (!d.caption && !this.isPending(d.id)) this.schedule(d.id);
  }

  /** Taken back into use after `dispose` (a component mounted again). */
  resume(): void {
    this.disposed = false;
  }

  dispose(): void {
    this.disposed = true;
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
  }

  private setPending(id: string, on: boolean) {
    if (on === this.pendingIds.has(id)) return;
    if (on) this.pendingIds.add(id);
    else this.pendingIds.delete(id);
    this.deps.onPendingChange?.(id, on);
  }

  private async fire(id: string): Promise<void> {
    this.timers.delete(id);
    if (this.disposed) return;
    if (this.deps.busy()) {
      this.schedule(id);
      return;
    }
    if (!hasDrawnStroke(this.deps.getDrawing(id))) return;
    const seq = (this.seq.get(id) ?? 0) + 1;
    this.seq.set(id, seq);
    const newest = () => this.seq.get(id) === seq;
    const session = await this.deps.session().catch(() => null);
    if (!session?.accessToken) {
      if (newest()) this.setPending(id, false);
      console.warn(LOG_NOT_SIGNED_IN);
      return;
    }
    if (!newest()) return;
    this.setPending(id, true);
    const caption = await this.deps.queue.enqueue(`${session.userId}:${id}`, async () => {
      if (this.deps.currentUserId() !== session.userId || !newest()) return null;
      const d = this.deps.getDrawing(id);
      if (!hasDrawnStroke(d)) return null;
      const image = await this.deps.render(d!, this.deps.pageWidth());
      return this.deps.post(image, session.accessToken);
    });
    if (!newest()) return;
    this.setPending(id, false);
    if (this.disposed || !caption || this.deps.currentUserId() !== session.userId) return;
    this.deps.applyCaption(id, caption);
  }
}
