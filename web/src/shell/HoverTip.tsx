// A small tip that follows the pointer while it is over its owner.
import { useState, type MouseEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";

export interface TipState {
  shown: boolean;
  x: number;
  y: number;
}

export function usePointerTip() {
  const [state, setState] = useState<TipState>({ shown: false, x: 0, y: 0 });
  const at = (e: MouseEvent) => setState({ shown: true, x: e.clientX, y: e.clientY });
  return {
    state,
    handlers: {
      onMouseEnter: at,
      onMouseMove: at,
      onMouseLeave: () => setState((s) => ({ ...s, shown: false })),
    },
  };
}

export function HoverTip({ state, children }: { state: TipState; children: ReactNode }) {
  if (!state.shown) return null;
  // Drawn outside the scaled stage so it sits at the pointer in window coordinates.
  return createPortal(
    <span role="tooltip" className="hover-tip" style={{ position: "fixed", left: state.x + 14, top: state.y + 16, zIndex: 2147483001, pointerEvents: "none" }}>
      {children}
    </span>,
    document.body,
  );
}
