// The Scratchpad page: the editor on the store's pad; a usage interaction counted once the user has
// paused editing for a while, or when the page is left with an edit not yet counted.
import { memo, useCallback, useEffect, useRef } from "react";
import { PageFrame } from "../shell/PageFrame";
import { useQuor } from "../tools/QuorProvider";
import { useMetrics } from "../tools/MetricsProvider";
import { rebaseEdit } from "./document";
import { ScratchpadEditor } from "./ScratchpadEditor";

export const scratchpadPageTimings = { interactionAfterMs: 10_000 };

export function ScratchpadPage() {
  // The frame (top bar, sidebar) is rendered here, apart from the pad: a keystroke changes the store,
  // and only what reads the pad's text renders again.
  return (
    <PageFrame title="Scratchpad" layout="scratchpad">
      <ScratchpadBody />
    </PageFrame>
  );
}

const ScratchpadBody = memo(function ScratchpadBody() {
  const { scratchpadText, setScratchpadText, scratchpadTextNow } = useQuor();
  const { recordInteraction } = useMetrics();
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const uncounted = useRef(false);
  const record = useRef(recordInteraction);
  record.current = recordInteraction;

  const countNow = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    if (!uncounted.current) return;
    uncounted.current = false;
    record.current();
  };

  const onChange = useCallback(
    (next: string, base: string) => {
      setScratchpadText((current) => rebaseEdit(base, next, current));
      uncounted.current = true;
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = setTimeout(countNow, scratchpadPageTimings.interactionAfterMs);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [setScratchpadText],
  );

  useEffect(() => () => countNow(), []);

  return (
    <div className="scratchpad-page">
      <ScratchpadEditor value={scratchpadText} storedNow={scratchpadTextNow} onChange={onChange} />
    </div>
  );
});
