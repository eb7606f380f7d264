// A band of moving light along the top edge of its container.
import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from "react";

export interface EdgeAuroraProps {
  active: boolean;
  lifecycle?: "continuous" | "timed";
  variant?: "toast" | "pill";
  stickMs?: number;
  runMs?: number;
  fadeMs?: number;
}

export const AURORA_SCROLL_S = 1.15;

export function EdgeAurora({ active, lifecycle = "continuous", variant = "toast", stickMs, runMs, fadeMs = 600 }: EdgeAuroraProps) {
  const stick = stickMs ?? (variant === "pill" ? 4500 : 1800);
  const run = runMs ?? stick;
  const [fading, setFading] = useState(false);
  const [width, setWidth] = useState(0);
  const ref = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    if (ref.current) setWidth(ref.current.getBoundingClientRect().width);
  }, [active]);

  useEffect(() => {
    setFading(false); // a new activation cancels the fading
    if (!active || lifecycle !== "timed") return;
    const t = setTimeout(() => setFading(true), run);
    return () => clearTimeout(t);
  }, [active, lifecycle, run]);

  if (!active) return null;
  const style = {
    "--aurora-stick": `${stick}ms`,
    "--aurora-scroll": `${AURORA_SCROLL_S}s`,
    "--aurora-period-px": `${width}px`,
    ...(fading ? { "--aurora-fade": `${fadeMs}ms` } : {}),
  } as CSSProperties;
  return (
    <div
      ref={ref}
      className={`edge-aurora edge-aurora-${variant}${fading ? " is-fading" : ""}`}
      style={style}
      aria-hidden="true"
    />
  );
}
