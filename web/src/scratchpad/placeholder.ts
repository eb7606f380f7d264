// The empty page's typing hint: a phrase typed a character at a time, held, deleted, then the next one.
import { useEffect, useState } from "react";

export const PLACEHOLDER_PHRASES = [
  "Meeting timings",
  "Things to catch up on this week",
  "People to meet today",
  "Ideas I don't want to lose",
  "Questions to ask in the meeting",
  "A half-formed thought",
  "Projects to deliver",
];

export const placeholderTimings = { typeMs: 26, holdMs: 5000, deleteMs: 14, pauseMs: 280 };

/** The hint's current text while `active`; "" otherwise. Starts at a random phrase. While the document is
 *  hidden (the window minimised or closed to the tray) the hint stands still; shown again, its next step
 *  comes after that step's own time. */
export function useTypingPlaceholder(active: boolean, random: () => number = Math.random): string {
  const [text, setText] = useState("");
  useEffect(() => {
    if (!active) {
      setText("");
      return;
    }
    const t = placeholderTimings;
    let phrase = Math.floor(random() * PLACEHOLDER_PHRASES.length) % PLACEHOLDER_PHRASES.length;
    let shown = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let next = { step: () => {}, ms: 0 };
    const after = (step: () => void, ms: number) => {
      next = { step, ms };
      timer = document.hidden ? null : setTimeout(step, ms);
    };
    const typing = () => {
      const p = PLACEHOLDER_PHRASES[phrase];
      shown += 1;
      setText(p.slice(0, shown));
      if (shown < p.length) after(typing, t.typeMs);
      else after(deleting, t.holdMs);
    };
    const deleting = () => {
      shown -= 1;
      setText(PLACEHOLDER_PHRASES[phrase].slice(0, shown));
      if (shown > 0) after(deleting, t.deleteMs);
      else {
        phrase = (phrase + 1) % PLACEHOLDER_PHRASES.length;
        after(typing, t.pauseMs);
      }
    };
    const onVisibility = () => {
      if (document.hidden) {
        if (timer !== null) clearTimeout(timer);
        timer = null;
      } else if (timer === null) timer = setTimeout(next.step, next.ms);
    };
    after(typing, t.typeMs);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      if (timer !== null) clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active]);
  return active ? text : "";
}
