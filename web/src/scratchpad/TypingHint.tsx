// The empty page's hint as its own small component: each typed or deleted character re-renders and repaints
// this box alone, not the editor and its sheet.
import type { CSSProperties } from "react";
import { useTypingPlaceholder } from "./placeholder";

interface TypingHintProps {
  /** The page is empty and shows the hint. */
  shown: boolean;
  /** A fixed text instead of the typed phrases. */
  fixed?: string;
  /** The typed phrases run (the page is empty, nothing fixed, not being cleared). */
  typing: boolean;
  zoom?: number;
}

export function TypingHint({ shown, fixed, typing, zoom }: TypingHintProps) {
  const typed = useTypingPlaceholder(typing);
  const hint = fixed ?? typed;
  if (!shown || !hint) return null;
  return (
    <div className="scratchpad-placeholder" aria-hidden="true" style={{ zoom } as CSSProperties}>
      {hint}
    </div>
  );
}
