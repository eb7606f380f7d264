// The drawing layer over a scratchpad page: pen and eraser capture, the drawings themselves, selecting,
// moving, resizing and deleting one, and the caption tip that follows the pointer.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { currentUsableSession, getActiveUserId } from "../auth/session";
import {
  drawingBox,
  eraseAt,
  INK,
  INK_PAGE_HEIGHT,
  INK_PAGE_WIDTH,
  inkScale,
  mergeStrokeIntoDrawings,
  moveBox,
  placeDrawing,
  RESIZE_HANDLES,
  resizeBox,
  thinPoints,
  type Box,
  type InkDrawing,
  type PageStroke,
  type ResizeHandle,
} from "./ink";
import { InkCaptioner, type CaptionSession } from "./inkCaptions";
import "./ink.css";

export type InkTool = "none" | "pen" | "eraser";

export interface InkLayerProps {
  /** The current page's drawings. */
  drawings: InkDrawing[];
  zoom: number;
  tool: InkTool;
  penColour: string;
  penWidth: number;
  onUnequip: () => void;
  /** A settled stroke, an erase, a move, a resize or a delete: the page's new drawings. */
  onCommit: (next: InkDrawing[]) => void;
  /** The drawing with this id as it is now, on whichever page holds it (for captions). */
  getDrawing: (id: string) => InkDrawing | null;
  applyCaption: (id: string, caption: string) => void;
  /** The layer's handle for the editor: a stroke or erase in progress (undo then only cancels it), the selected drawing. */
  activeRef?: React.MutableRefObject<InkLayerHandle>;
}

export interface InkLayerHandle {
  readonly active: boolean;
  cancel: () => void;
  readonly selected: string | null;
  /** Removes a drawing of the page (after its exit animation). */
  remove: (id: string) => void;
}

type Pt = [number, number];

/** The drawing layer's side while no tool is equipped. */
const IDLE_LAYER_PX = 64;
const inside = ([x, y]: Pt) => x >= 0 && y >= 0 && x <= INK_PAGE_WIDTH && y <= INK_PAGE_HEIGHT;

/** Where the segment from a (inside) to b (outside) leaves the page. */
function edgePoint(a: Pt, b: Pt): Pt {
  let t = 1;
  const dx = b[0] - a[0];
  const dy = b[1] - a[1];
  if (b[0] < 0) t = Math.min(t, (0 - a[0]) / dx);
  if (b[0] > INK_PAGE_WIDTH) t = Math.min(t, (INK_PAGE_WIDTH - a[0]) / dx);
  if (b[1] < 0) t = Math.min(t, (0 - a[1]) / dy);
  if (b[1] > INK_PAGE_HEIGHT) t = Math.min(t, (INK_PAGE_HEIGHT - a[1]) / dy);
  t = Math.max(0, t);
  return [Math.min(INK_PAGE_WIDTH, Math.max(0, a[0] + dx * t)), Math.min(INK_PAGE_HEIGHT, Math.max(0, a[1] + dy * t))];
}

const far = (a: Pt, b: Pt) => Math.hypot(a[0] - b[0], a[1] - b[1]) >= INK.pointSpacingPx;

/** The live stroke, smoothed with quadratic curves through the midpoints of its points. */
export function drawLiveStroke(ctx: CanvasRenderingContext2D, s: PageStroke): void {
  const p = s.p;
  if (p.length === 0) return;
  ctx.strokeStyle = s.c;
  ctx.fillStyle = s.c;
  ctx.lineWidth = s.w;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  if (p.length === 1) {
    ctx.beginPath();
    ctx.arc(p[0][0], p[0][1], s.w / 2, 0, Math.PI * 2);
    ctx.fill();
    return;
  }
  ctx.beginPath();
  ctx.moveTo(p[0][0], p[0][1]);
  for (let i = 1; i < p.length - 1; i++) {
    const mx = (p[i][0] + p[i + 1][0]) / 2;
    const my = (p[i][1] + p[i + 1][1]) / 2;
    ctx.quadraticCurveTo(p[i][0], p[i][1], mx, my);
  }
  const last = p[p.length - 1];
  ctx.lineTo(last[0], last[1]);
  ctx.stroke();
}

/**
 * Draws the part of a live stroke not drawn yet, the same curves as `drawLiveStroke`: `from` is the
 * last segment already on the canvas (-1 for none); with `finish` the straight end to the last point
 * is added. Returns what to pass as `from` next time. A pointer move so costs only its new segments,
 * however long the stroke has grown.
 */
export function drawStrokeTail(ctx: CanvasRenderingContext2D, s: PageStroke, from: number, finish: boolean): number {
  const p = s.p;
  const n = p.length;
  if (n === 0 || from === Number.MAX_SAFE_INTEGER) return from;
  ctx.strokeStyle = s.c;
  ctx.fillStyle = s.c;
  ctx.lineWidth = s.w;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  if (from < 0) {
    ctx.beginPath();
    ctx.arc(p[0][0], p[0][1], s.w / 2, 0, Math.PI * 2);
    ctx.fill();
    from = 0;
  }
  const mid = (i: number): Pt => [(p[i][0] + p[i + 1][0]) / 2, (p[i][1] + p[i + 1][1]) / 2];
  const startOf = (k: number): Pt => (k === 1 ? p[0] : mid(k - 1));
  let last = from;
  ctx.beginPath();
  let drew = false;
  if (from + 1 <= n - 2) {
    const st = startOf(from + 1);
    ctx.moveTo(st[0], st[1]);
    for (let k = from + 1; k <= n - 2; k++) {
      const m = mid(k);
      ctx.quadraticCurveTo(p[k][0], p[k][1], m[0], m[1]);
    }
    last = n - 2;
    drew = true;
  }
  if (finish && n >= 2) {
    const st = n >= 3 ? mid(n - 2) : p[0];
    if (!drew) ctx.moveTo(st[0], st[1]);
    ctx.lineTo(p[n - 1][0], p[n - 1][1]);
    drew = true;
    last = Number.MAX_SAFE_INTEGER;
  }
  if (drew) ctx.stroke();
  return finish ? Number.MAX_SAFE_INTEGER : last;
}

/** Whether a pointer with no button pressed has really let go. */
function released(e: PointerEvent): boolean {
  if (e.buttons !== 0) return false;
  if (e.pointerType === "pen") return e.pressure <= 0.01;
  if (e.pointerType === "touch") return e.pressure === 0;
  return true;
}

function DrawingView({ d, box, className, onPointerDown, onPointerMove, onPointerLeave, onDoubleClick }: {
  d: InkDrawing;
  box: Box;
  className: string;
  onPointerDown?: (e: React.PointerEvent) => void;
  onPointerMove?: (e: React.PointerEvent) => void;
  onPointerLeave?: () => void;
  onDoubleClick?: () => void;
}) {
  // The drawing's own box at this page width; a preview box stretches it.
  const own = drawingBox(d, INK_PAGE_WIDTH);
  const k = inkScale(d.ow, INK_PAGE_WIDTH);
  return (
    <div
      className={className}
      data-ink-id={d.id}
      style={{ left: box.x, top: box.y, width: box.w, height: box.h }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerLeave={onPointerLeave}
      onDoubleClick={onDoubleClick}
    >
      <svg width="100%" height="100%" viewBox={`0 0 ${own.w} ${own.h}`} preserveAspectRatio="none" overflow="visible" aria-hidden="true">
        {d.strokes.map((s, i) => (
          <polyline
            key={i}
            points={s.p.map(([x, y]) => `${x * own.w},${y * own.h}`).join(" ")}
            fill="none"
            stroke={s.c}
            strokeWidth={s.w * k}
            strokeLinecap="round"
            strokeLinejoin="round"
          />
        ))}
      </svg>
    </div>
  );
}

interface Gesture {
  kind: "move" | "resize";
  id: string;
  pointerId: number;
  start: Box;
  handle?: ResizeHandle;
  startX: number;
  startY: number;
}

export function InkLayer({ drawings, zoom, tool, penColour, penWidth, onUnequip, onCommit, getDrawing, applyCaption, activeRef }: InkLayerProps) {
  const layer = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [preview, setPreview] = useState<{ id: string; box: Box } | null>(null);
  const [erasing, setErasing] = useState<InkDrawing[] | null>(null);
  const [tip, setTip] = useState<{ id: string; x: number; y: number } | null>(null);
  const [pending, setPending] = useState<ReadonlySet<string>>(new Set());

  // Latest props for the long-lived handlers and the captioner.
  const live = useRef({ drawings, tool, penColour, penWidth, onCommit, getDrawing, applyCaption, onUnequip });
  live.current = { drawings, tool, penColour, penWidth, onCommit, getDrawing, applyCaption, onUnequip };

  const capture = useRef<{
    pointerId: number | null;
    stroke: PageStroke | null;
    done: PageStroke[];
    region: Box;
    frame: number | null;
    erase: InkDrawing[] | null;
    /** How far each stroke is drawn on the canvas; emptied when the canvas is placed again. */
    painted: Map<PageStroke, number>;
  }>({ pointerId: null, stroke: null, done: [], region: { x: 0, y: 0, w: 0, h: 0 }, frame: null, erase: null, painted: new Map() });
  const equippedFrames = useRef(0);
  const [armed, setArmed] = useState(false);
  const lastPenAt = useRef(-Infinity);
  const lastPress = useRef<{ id: string; at: number } | null>(null);
  const gesture = useRef<Gesture | null>(null);
  const previewBox = useRef<Box | null>(null);

  const captioner = useMemo(
    () =>
      new InkCaptioner({
        getDrawing: (id) => live.current.getDrawing(id),
        applyCaption: (id, caption) => live.current.applyCaption(id, caption),
        pageWidth: () => INK_PAGE_WIDTH,
        busy: () => capture.current.pointerId !== null,
        onPendingChange: (id, on) =>
          setPending((old) => {
            const next = new Set(old);
            if (on) next.add(id);
            else next.delete(id);
            return next;
          }),
        session: async (): Promise<CaptionSession | null> => {
          const s = await currentUsableSession();
          if (!s?.access_token) return null;
          return { userId: getActiveUserId() ?? s.user?.id ?? "", accessToken: s.access_token };
        },
        currentUserId: () => getActiveUserId(),
      }),
    [],
  );
  useEffect(() => {
    captioner.resume();
    return () => captioner.dispose();
  }, [captioner]);

  // A tool takes presses only from its second animation frame on.
  useEffect(() => {
    equippedFrames.current = 0;
    setArmed(false);
    if (tool === "none") return;
    let id = requestAnimationFrame(() => {
      equippedFrames.current = 1;
      id = requestAnimationFrame(() => {
        equippedFrames.current = 2;
        setArmed(true);
      });
    });
    setSelected(null);
    return () => cancelAnimationFrame(id);
  }, [tool]);

  // The layer's own width (see below) against its width on screen: the page's zoom and the window's scaling.
  const pxPerPage = () => {
    const r = layer.current!.getBoundingClientRect();
    return (r.width || 1) / (live.current.tool === "none" ? IDLE_LAYER_PX : INK_PAGE_WIDTH);
  };
  const toPage = (clientX: number, clientY: number): Pt => {
    const r = layer.current!.getBoundingClientRect();
    const z = pxPerPage();
    return [(clientX - r.left) / z, (clientY - r.top) / z];
  };

  // ---- the live canvas ----
  const redraw = () => {
    const c = capture.current;
    c.frame = null;
    const el = canvas.current;
    const ctx = el?.getContext("2d");
    if (!el || !ctx) return;
    const scale = el.width / Math.max(1, c.region.w);
    if (c.painted.size === 0) {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, el.width, el.height);
    }
    ctx.setTransform(scale, 0, 0, scale, -c.region.x * scale, -c.region.y * scale);
    // Only what is new since the last frame.
    for (const s of c.done) c.painted.set(s, drawStrokeTail(ctx, s, c.painted.get(s) ?? -1, true));
    if (c.stroke) c.painted.set(c.stroke, drawStrokeTail(ctx, c.stroke, c.painted.get(c.stroke) ?? -1, false));
  };
  const requestRedraw = () => {
    if (capture.current.frame === null) capture.current.frame = requestAnimationFrame(redraw);
  };

  /** The visible part of the page, where the live canvas goes. */
  const placeCanvas = () => {
    const el = canvas.current;
    const scroller = layer.current?.parentElement;
    if (!el || !scroller) return;
    const z = pxPerPage();
    const region = {
      x: scroller.scrollLeft / z,
      y: scroller.scrollTop / z,
      w: Math.max(1, scroller.clientWidth) / z,
      h: Math.max(1, scroller.clientHeight) / z,
    };
    capture.current.region = region;
    capture.current.painted = new Map();
    const dpr = Math.min(2, window.devicePixelRatio || 1);
    el.style.left = `${region.x}px`;
    el.style.top = `${region.y}px`;
    el.style.width = `${region.w}px`;
    el.style.height = `${region.h}px`;
    el.width = Math.max(1, Math.round(region.w * z * dpr));
    el.height = Math.max(1, Math.round(region.h * z * dpr));
    el.hidden = false;
  };

  const endCapture = () => {
    const c = capture.current;
    if (c.pointerId === null) return;
    const el = layer.current;
    try {
      if (el?.hasPointerCapture(c.pointerId)) el.releasePointerCapture(c.pointerId);
    } catch {
      /* already released */
    }
    c.pointerId = null;
    if (c.frame !== null) cancelAnimationFrame(c.frame);
    c.frame = null;
    if (canvas.current) canvas.current.hidden = true;
    if (c.erase) {
      const next = c.erase;
      c.erase = null;
      setErasing(null);
      if (next !== live.current.drawings) {
        const before = new Map(live.current.drawings.map((d) => [d.id, d]));
        live.current.onCommit(next);
        for (const d of next) if (before.get(d.id) !== d) captioner.schedule(d.id);
      }
      return;
    }
    if (c.stroke) c.done.push(c.stroke);
    c.stroke = null;
    const strokes = c.done;
    c.done = [];
    let next = live.current.drawings;
    for (const s of strokes) {
      const thin = { ...s, p: thinPoints(s.p) };
      if (thin.p.length < 2) continue;
      next = mergeStrokeIntoDrawings(next, thin, INK_PAGE_WIDTH);
    }
    if (next === live.current.drawings) return;
    const before = new Map(live.current.drawings.map((d) => [d.id, d]));
    live.current.onCommit(next);
    for (const d of next) if (before.get(d.id) !== d) captioner.schedule(d.id);
  };

  const cancelStroke = () => {
    const c = capture.current;
    if (c.pointerId === null) return;
    const id = c.pointerId;
    c.stroke = null;
    c.done = [];
    if (c.erase) {
      c.erase = null;
      setErasing(null);
    }
    c.pointerId = null;
    if (c.frame !== null) cancelAnimationFrame(c.frame);
    c.frame = null;
    try {
      if (layer.current?.hasPointerCapture(id)) layer.current.releasePointerCapture(id);
    } catch {
      /* already released */
    }
    if (canvas.current) canvas.current.hidden = true;
  };

  const onLayerPointerDown = (e: React.PointerEvent) => {
    const { tool: t } = live.current;
    if (t === "none" || e.button !== 0) return;
    if (equippedFrames.current < 2 || capture.current.pointerId !== null) return;
    const now = performance.now();
    if (e.pointerType === "pen") lastPenAt.current = now;
    else if (now - lastPenAt.current < INK.palmRejectionMs) return;
    const pt = toPage(e.clientX, e.clientY);
    if (t === "pen" && !inside(pt)) return;
    e.preventDefault();
    e.stopPropagation();
    const c = capture.current;
    c.pointerId = e.pointerId;
    try {
      layer.current!.setPointerCapture(e.pointerId);
    } catch {
      /* synthetic pointers cannot be captured */
    }
    if (t === "eraser") {
      c.erase = eraseAt(live.current.drawings, pt, INK.eraserRadiusPx, INK_PAGE_WIDTH);
      setErasing(c.erase);
      return;
    }
    c.done = [];
    c.stroke = { c: live.current.penColour, w: live.current.penWidth, p: [pt] };
    placeCanvas();
    requestRedraw();
  };

  const onLayerPointerMove = (e: React.PointerEvent) => {
    const c = capture.current;
    if (e.pointerType === "pen") lastPenAt.current = performance.now();
    if (c.pointerId !== e.pointerId) return;
    const ne = e.nativeEvent;
    if (released(ne)) {
      endCapture();
      return;
    }
    const events = typeof ne.getCoalescedEvents === "function" ? ne.getCoalescedEvents() : [];
    const points = (events.length ? events : [ne]).map((ev) => toPage(ev.clientX, ev.clientY));
    if (c.erase) {
      let next = c.erase;
      for (const pt of points) next = eraseAt(next, pt, INK.eraserRadiusPx, INK_PAGE_WIDTH);
      if (next !== c.erase) {
        c.erase = next;
        setErasing(next);
      }
      return;
    }
    for (const pt of points) {
      if (!inside(pt)) {
        if (c.stroke) {
          const last = c.stroke.p[c.stroke.p.length - 1];
          const edge = edgePoint(last, pt);
          if (far(edge, last) && c.stroke.p.length <= INK.maxPoints) c.stroke.p.push(edge);
          c.done.push(c.stroke);
          c.stroke = null;
        }
        continue;
      }
      if (!c.stroke) {
        c.stroke = { c: live.current.penColour, w: live.current.penWidth, p: [pt] };
        continue;
      }
      const last = c.stroke.p[c.stroke.p.length - 1];
      if (!far(pt, last) || c.stroke.p.length > INK.maxPoints) continue;
      c.stroke.p.push(pt);
    }
    requestRedraw();
  };

  const onLayerPointerEnd = (e: React.PointerEvent) => {
    if (capture.current.pointerId === e.pointerId) endCapture();
  };

  // ---- selecting, moving, resizing, deleting (no tool) ----
  const select = (id: string) => {
    setSelected(id);
    setTip(null);
  };

  const startGesture = (e: React.PointerEvent, kind: Gesture["kind"], d: InkDrawing, handle?: ResizeHandle) => {
    e.preventDefault();
    e.stopPropagation();
    previewBox.current = null;
    gesture.current = { kind, id: d.id, pointerId: e.pointerId, start: drawingBox(d, INK_PAGE_WIDTH), handle, startX: e.clientX, startY: e.clientY };
    try {
      layer.current!.setPointerCapture(e.pointerId);
    } catch {
      /* synthetic pointers cannot be captured */
    }
  };

  const onDrawingPointerDown = (d: InkDrawing) => (e: React.PointerEvent) => {
    if (live.current.tool !== "none" || e.button !== 0) return;
    if (selected === d.id) {
      startGesture(e, "move", d);
      return;
    }
    const now = performance.now();
    const before = lastPress.current;
    lastPress.current = { id: d.id, at: now };
    if (before && before.id === d.id && now - before.at <= INK.doublePressMs) {
      select(d.id);
      startGesture(e, "move", d);
    }
  };

  const onGestureMove = (e: React.PointerEvent) => {
    const g = gesture.current;
    if (!g || g.pointerId !== e.pointerId) return false;
    const z = pxPerPage();
    const dx = (e.clientX - g.startX) / z;
    const dy = (e.clientY - g.startY) / z;
    const box = g.kind === "move" ? moveBox(g.start, dx, dy) : resizeBox(g.start, g.handle!, dx, dy, e.shiftKey);
    previewBox.current = box;
    setPreview({ id: g.id, box });
    return true;
  };

  const onGestureEnd = (e: React.PointerEvent) => {
    const g = gesture.current;
    if (!g || g.pointerId !== e.pointerId) return false;
    gesture.current = null;
    const box = previewBox.current;
    previewBox.current = null;
    setPreview(null);
    if (box) {
      live.current.onCommit(live.current.drawings.map((d) => (d.id === g.id ? placeDrawing(d, box, INK_PAGE_WIDTH) : d)));
      if (g.kind === "resize") captioner.schedule(g.id);
    }
    return true;
  };

  const deleteDrawing = (id: string) => {
    setDeleting(id);
    setSelected(null);
    setTimeout(() => {
      setDeleting(null);
      live.current.onCommit(live.current.drawings.filter((d) => d.id !== id));
    }, INK.deleteAnimationMs);
  };

  const selectedNow = useRef<string | null>(null);
  selectedNow.current = selected;
  if (activeRef)
    activeRef.current = {
      get active() {
        return capture.current.pointerId !== null;
      },
      cancel: cancelStroke,
      get selected() {
        return selectedNow.current;
      },
      remove: (id: string) => deleteDrawing(id),
    };

  // Pressing anywhere else deselects; Delete or Backspace outside editable text deletes; Escape unequips.
  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      if (!selected) return;
      const t = e.target instanceof Element ? e.target : null;
      if (t?.closest(`[data-ink-id="${CSS.escape(selected)}"], .sp-ink-handle, .sp-ink-delete`)) return;
      setSelected(null);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && live.current.tool !== "none") {
        live.current.onUnequip();
        return;
      }
      if (!selected || (e.key !== "Delete" && e.key !== "Backspace")) return;
      const t = document.activeElement as HTMLElement | null;
      if (t && (t.isContentEditable || t.tagName === "INPUT" || t.tagName === "TEXTAREA")) return;
      e.preventDefault();
      deleteDrawing(selected);
    };
    window.addEventListener("pointerdown", onDown, true);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("pointerdown", onDown, true);
      window.removeEventListener("keydown", onKey);
    };
  });

  // A drawing gone from the page (undo, another page) is no longer selected.
  useLayoutEffect(() => {
    if (selected && !drawings.some((d) => d.id === selected)) setSelected(null);
  }, [drawings, selected]);

  const shown = erasing ?? drawings;
  const tipDrawing = tip ? shown.find((d) => d.id === tip.id) : undefined;
  const selectedDrawing = selected ? shown.find((d) => d.id === selected) : undefined;
  const selBox = selectedDrawing ? (preview?.id === selected ? preview.box : drawingBox(selectedDrawing, INK_PAGE_WIDTH)) : null;

  return (
    <>
      <div
        ref={layer}
        className="sp-ink-layer"
        data-tool={tool}
        data-armed={armed ? "true" : "false"}
        // The layer spans the page only while a tool draws or erases on it. Otherwise it is a small square
        // at the page's origin (kept to measure its scale by): it is painted above the sheet's caret, and
        // a page-sized layer there is drawn again with every keystroke. Its drawings show and take presses
        // just the same.
        style={{
          width: tool === "none" ? IDLE_LAYER_PX : INK_PAGE_WIDTH,
          height: tool === "none" ? IDLE_LAYER_PX : INK_PAGE_HEIGHT,
          transform: `scale(${zoom})`,
        }}
        onPointerDown={onLayerPointerDown}
        onPointerMove={(e) => {
          if (!onGestureMove(e)) onLayerPointerMove(e);
        }}
        onPointerUp={(e) => {
          if (!onGestureEnd(e)) onLayerPointerEnd(e);
        }}
        onPointerCancel={(e) => {
          if (!onGestureEnd(e)) onLayerPointerEnd(e);
        }}
        onLostPointerCapture={(e) => {
          if (!onGestureEnd(e)) onLayerPointerEnd(e);
        }}
        onContextMenu={(e) => {
          if (live.current.tool === "none") return;
          e.preventDefault();
          live.current.onUnequip();
        }}
      >
        {tool === "eraser" && <div className="sp-ink-reach" style={{ inset: -INK.eraserPagePaddingPx }} />}
        {shown.map((d) => (
          <DrawingView
            key={d.id}
            d={d}
            box={preview?.id === d.id ? preview.box : drawingBox(d, INK_PAGE_WIDTH)}
            className={`sp-ink-drawing${selected === d.id ? " is-selected" : ""}${deleting === d.id ? " is-deleting" : ""}`}
            onPointerDown={onDrawingPointerDown(d)}
            onDoubleClick={() => tool === "none" && select(d.id)}
            onPointerMove={(e) => {
              if (capture.current.pointerId !== null || gesture.current) return;
              if (tip?.id !== d.id) captioner.hover(d);
              setTip({ id: d.id, x: e.clientX, y: e.clientY });
            }}
            onPointerLeave={() => setTip((t) => (t?.id === d.id ? null : t))}
          />
        ))}
        {selBox && selectedDrawing && (
          <div className="sp-ink-selection" style={{ left: selBox.x, top: selBox.y, width: selBox.w, height: selBox.h }}>
            {RESIZE_HANDLES.map((h) => (
              <div key={h} className={`sp-ink-handle sp-ink-handle--${h}`} data-handle={h} onPointerDown={(e) => startGesture(e, "resize", selectedDrawing, h)} />
            ))}
            <button
              type="button"
              className="sp-ink-delete"
              aria-label="Delete drawing"
              style={{ transform: `scale(${1 / zoom})` }}
              onPointerDown={(e) => e.stopPropagation()}
              onClick={() => deleteDrawing(selectedDrawing.id)}
            >
              Delete
            </button>
          </div>
        )}
        <canvas ref={canvas} className="sp-ink-live" hidden />
      </div>
      {tool !== "none" && <div className="sp-ink-hint">{tool === "pen" ? "Right click to unequip pen" : "Right click to unequip eraser"}</div>}
      {tip && tipDrawing && createPortal(
        <div className="sp-ink-tip" role="tooltip" style={{ left: tip.x + 14, top: tip.y + 14 }} data-loading={pending.has(tip.id) || (!tipDrawing.caption && captioner.isPending(tip.id)) ? "true" : "false"}>
          {tipDrawing.caption && !pending.has(tip.id) ? tipDrawing.caption : pending.has(tip.id) || captioner.isPending(tip.id) ? "Describing drawing…" : "Drawing"}
        </div>,
        document.body,
      )}
    </>
  );
}
