// The stage every application page is drawn on: a design canvas scaled to the window, the
// "expanded layout" flag of a maximized or full-screen window, and the full-screen guard.
import { createContext, useContext, useEffect, useLayoutEffect, useState, type ReactNode } from "react";
import { invoke, isDesktopShell } from "../native/bridge";

export const DESIGN_HEIGHT = 908;
export const MIN_DESIGN_WIDTH = 1180;

export interface StageGeometry {
  scale: number;
  designW: number;
  designH: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The design canvas and its scale for a window of inner size `width` × `height`. */
export function stageGeometry(width: number, height: number): StageGeometry {
  const w = Math.max(1, Number.isFinite(width) ? width : 1440);
  const h = Math.max(1, Number.isFinite(height) ? height : DESIGN_HEIGHT);
  let scale = Math.min(1.6, Math.max(0.45, h / DESIGN_HEIGHT));
  let designW = w / scale;
  if (designW < MIN_DESIGN_WIDTH) {
    designW = MIN_DESIGN_WIDTH;
    scale = w / MIN_DESIGN_WIDTH;
  }
  scale = clamp(scale, 0.2, 1.6);
  const designH = Math.max(DESIGN_HEIGHT, h / scale);
  return { scale, designW, designH };
}

const STAGE_VARS = ["--stage-scale", "--stage-design-w", "--stage-design-h"] as const;

function useWindowSize() {
  const read = () => ({ w: window.innerWidth, h: window.innerHeight });
  const [size, setSize] = useState(read);
  useEffect(() => {
    const on = () => setSize(read());
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return size;
}

/** Lays a page out on the design canvas and scales it from the top-left corner to the window. */
export function ScaledStage({ children }: { children: ReactNode }) {
  const { w, h } = useWindowSize();
  const g = stageGeometry(w, h);
  useLayoutEffect(() => {
    const root = document.documentElement.style;
    root.setProperty("--stage-scale", String(g.scale));
    root.setProperty("--stage-design-w", `${g.designW}px`);
    root.setProperty("--stage-design-h", `${g.designH}px`);
  }, [g.scale, g.designW, g.designH]);
  useEffect(() => () => STAGE_VARS.forEach((v) => document.documentElement.style.removeProperty(v)), []);
  return (
    <div className="scaled-stage-host" style={{ width: w, height: g.designH * g.scale, overflow: "hidden", position: "relative" }}>
      <div
        className="scaled-stage"
        style={{ width: g.designW, height: g.designH, transform: `scale(${g.scale})`, transformOrigin: "0 0", position: "absolute", left: 0, top: 0 }}
      >
        {children}
      </div>
    </div>
  );
}

// ---- expanded layout (maximized or full screen) ----

const StageLayoutContext = createContext(false);

/** True while the window is maximized or full screen. */
export function useExpandedLayout(): boolean {
  return useContext(StageLayoutContext);
}

async function windowIsExpanded(): Promise<boolean> {
  if (!isDesktopShell()) return false;
  const ask = (cmd: string) => invoke<boolean>(cmd).then((v) => v === true, () => false);
  const [full, max] = await Promise.all([ask("plugin:window|is_fullscreen"), ask("plugin:window|is_maximized")]);
  return full || max;
}

export function StageLayoutProvider({ children }: { children: ReactNode }) {
  const [expanded, setExpanded] = useState(false);
  useEffect(() => {
    let live = true;
    let run = 0;
    const check = () => {
      const mine = ++run;
      void windowIsExpanded().then((v) => {
        if (live && mine === run) setExpanded(v);
      });
    };
    check();
    window.addEventListener("resize", check);
    return () => {
      live = false;
      window.removeEventListener("resize", check);
    };
  }, []);
  useEffect(() => {
    document.documentElement.classList.toggle("stage-expanded-layout", expanded);
    return () => document.documentElement.classList.remove("stage-expanded-layout");
  }, [expanded]);
  return <StageLayoutContext.Provider value={expanded}>{children}</StageLayoutContext.Provider>;
}

// ---- full screen ----

function leaveDocumentFullScreen() {
  if (document.fullscreenElement) document.exitFullscreen?.().catch(() => {});
  invoke("ensure_windowed_chrome").catch(() => {});
}

/** The page is never left in document full screen: F11 and any other way in are undone. */
export function FullScreenHandler() {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "F11") return;
      e.preventDefault();
      e.stopPropagation();
      leaveDocumentFullScreen();
    };
    const onChange = () => {
      if (document.fullscreenElement) leaveDocumentFullScreen();
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("fullscreenchange", onChange);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("fullscreenchange", onChange);
    };
  }, []);
  return null;
}
