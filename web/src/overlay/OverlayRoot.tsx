// The overlay page's root: window duties, the voice state, the notification column, the pills and the dock.
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { emit, invoke, listen } from "../native/bridge";
import { hitSignature } from "./hitTargets";
import { NotificationLayer } from "./Notifications";
import { OverlayDock } from "./OverlayDock";
import { PillStack } from "./PillStack";
import { useHitRegionReporter } from "./useHitRegionReporter";
import { GENERIC_ERROR, useNotifications } from "./useNotifications";
import { initialVoiceState, pulseCondition, VOICE_EVENTS, voiceReducer, type VoiceState } from "./voiceState";

export const TOPMOST_EVERY_MS = 4000;
export const PROCESSING_WATCHDOG_MS = 40000;
export const PULSE_DELAY_MS = 500;

type Action = { event: string; payload: unknown };
const reducer = (s: VoiceState, a: Action) => voiceReducer(s, a.event, a.payload);

let viewportSetUp = false;
/** For tests: forget that the viewport was set up in this page's life. */
export function resetOverlayPageLife() {
  viewportSetUp = false;
}

export function OverlayRoot() {
  const rootRef = useRef<HTMLDivElement>(null);
  const [voice, dispatch] = useReducer(reducer, initialVoiceState);
  const [pulseEnabled, setPulseEnabled] = useState(false);
  const [dockChrome, setDockChrome] = useState(0);
  const [pillCount, setPillCount] = useState(0);
  const n = useNotifications();

  // Window duties.
  useEffect(() => {
    document.documentElement.classList.add("overlay-window");
    if (!viewportSetUp) {
      viewportSetUp = true;
      invoke("setup_overlay_viewport").catch((e) => console.error("[overlay] setup_overlay_viewport failed", e));
      invoke("reaffirm_overlay_topmost_cmd").catch(() => {});
    }
    const reaffirm = () => invoke("reaffirm_overlay_topmost_cmd").catch(() => {});
    reaffirm();
    // While the overlay shows, the native side puts it back on top whenever another window covers it. The
    // 4 s beat (counted from mount) is kept for an overlay that is hidden, which the reaffirmation shows again.
    const mountedAt = Date.now();
    let beat: ReturnType<typeof setTimeout> | null = null;
    const follow = () => {
      if (document.visibilityState !== "hidden") {
        if (beat !== null) clearTimeout(beat);
        beat = null;
      } else if (beat === null) {
        const into = (Date.now() - mountedAt) % TOPMOST_EVERY_MS;
        beat = setTimeout(() => {
          beat = null;
          reaffirm();
          follow();
        }, TOPMOST_EVERY_MS - into);
      }
    };
    follow();
    document.addEventListener("visibilitychange", follow);
    window.addEventListener("focus", reaffirm);
    emit("overlay-ready", {}).catch(() => {});
    return () => {
      if (beat !== null) clearTimeout(beat);
      document.removeEventListener("visibilitychange", follow);
      window.removeEventListener("focus", reaffirm);
      document.documentElement.classList.remove("overlay-window");
    };
  }, []);

  // The voice state over the turn events.
  useEffect(() => {
    const offs = VOICE_EVENTS.map((event) => listen(event, (e) => dispatch({ event, payload: e.payload })));
    return () => offs.forEach((off) => off());
  }, []);

  // Processing watchdog.
  const processingActiveRef = useRef(false);
  processingActiveRef.current = voice.processingActive;
  const { addToast } = n;
  useEffect(() => {
    if (!voice.isProcessing) return;
    const t = setTimeout(() => {
      if (!processingActiveRef.current) return;
      dispatch({ event: "processing-end", payload: null });
      addToast(GENERIC_ERROR, "error");
    }, PROCESSING_WATCHDOG_MS);
    return () => clearTimeout(t);
  }, [voice.isProcessing, addToast]);

  // Pulse, 500 ms after its condition starts to hold; a change of mode restarts the delay.
  const pulse = pulseCondition(voice);
  useEffect(() => {
    setPulseEnabled(false);
    if (!pulse) return;
    const t = setTimeout(() => setPulseEnabled(true), PULSE_DELAY_MS);
    return () => clearTimeout(t);
  }, [pulse, voice.mode]);

  const signature = hitSignature({
    toasts: n.toasts.length,
    reminders: n.alerts.length,
    pills: pillCount,
    noMic: n.noMicrophone,
    micPrompt: n.promptShown,
    dockChrome,
  });
  useHitRegionReporter(rootRef, signature, voice.updateBlocked);

  const onChrome = useCallback((c: number) => setDockChrome(c), []);
  const onPills = useCallback((c: number) => setPillCount(c), []);

  return (
    <div className="overlay-root" ref={rootRef} data-testid="overlay-ready">
      <div className="overlay-bottom-stack">
        <div className="overlay-column">
          <NotificationLayer
            toasts={n.toasts}
            onDismissToast={n.dismissToast}
            alerts={n.alerts}
            onDismissAlert={n.dismissAlert}
            noMicrophone={n.noMicrophone}
            offered={n.offered}
            lastOffered={n.lastOffered}
            promptShown={n.promptShown}
            onSwitch={n.switchDevice}
            onStay={n.stay}
          />
          <PillStack onCount={onPills} />
        </div>
        <div className="overlay-dock-zone">
          <OverlayDock
            isRecording={voice.isRecording}
            isProcessing={voice.isProcessing}
            updateBlocked={voice.updateBlocked}
            mode={voice.mode}
            pulseEnabled={pulseEnabled}
            onChrome={onChrome}
          />
        </div>
      </div>
    </div>
  );
}
