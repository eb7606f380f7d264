// The pen, its thickness and the eraser, as the scratchpad's toolbar shows them.
import { IconButton } from "../ui";
import type { InkTool } from "./InkLayer";

export const PEN_WIDTH_MIN = 1;
export const PEN_WIDTH_MAX = 32;
export const PEN_WIDTH_STEP = 0.5;

export function InkTools({ tool, penWidth, onTool, onPenWidth }: {
  tool: InkTool;
  penWidth: number;
  onTool: (t: InkTool) => void;
  onPenWidth: (w: number) => void;
}) {
  const pen = tool === "pen";
  const eraser = tool === "eraser";
  return (
    <>
      <IconButton label={pen ? "Unequip pen" : "Pen"} tooltip aria-pressed={pen} data-active={pen ? "true" : undefined} onMouseDown={(e) => e.preventDefault()} onClick={() => onTool(pen ? "none" : "pen")}>
        <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
          <path d="M3 13l1-3.5L10.5 3a1.4 1.4 0 012 2L6 11.5z M3 13l3-1" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinejoin="round" />
        </svg>
      </IconButton>
      {pen && (
        <input
          type="range"
          className="sp-ink-width"
          aria-label="Pen thickness"
          title="Pen thickness"
          min={PEN_WIDTH_MIN}
          max={PEN_WIDTH_MAX}
          step={PEN_WIDTH_STEP}
          value={penWidth}
          onChange={(e) => onPenWidth(Number(e.target.value))}
        />
      )}
      <IconButton label={eraser ? "Unequip eraser" : "Eraser"} tooltip aria-pressed={eraser} data-active={eraser ? "true" : undefined} onMouseDown={(e) => e.preventDefault()} onClick={() => onTool(eraser ? "none" : "eraser")}>
        <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
          <path d="M6 13h7 M2.8 9.6l6-6a1.4 1.4 0 012 0l2.2 2.2a1.4 1.4 0 010 2L8 13H5.2z" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinejoin="round" />
        </svg>
      </IconButton>
    </>
  );
}
