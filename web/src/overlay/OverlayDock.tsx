// The dock at the bottom of the overlay: an idle pill that opens on hover, the recording and
// processing indicator, and the update indicator.
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { invoke } from "../native/bridge";
import { EdgeAurora } from "./EdgeAurora";
import { MicLevelBars } from "./MicLevelBars";
import { useSettings } from "../settings/SettingsProvider";
import { modeColors, type VoiceMode } from "./voiceState";

export type DockState = "idle" | "expanding" | "open" | "collapsing" | "shrinking";

export const DOCK_TIMING = {
  hoverLeaveMs: 500,
  expandMs: 450,
  shrinkMs: 450,
  collapseWithButtonMs: 370,
  openButtonShowMs: 90,
  openButtonHideMs: 280,
  faceShowMs: Math.round(380 * 0.7),
};

export const DOCK_SIZES = {
  idle: { width: 44, height: 12 },
  wide: { width: 318, height: 38 },
  voice: { width: 100, height: 34 },
  update: { width: 118, height: 34 },
};

export interface DockProps {
  isRecording: boolean;
  isProcessing: boolean;
  updateBlocked: boolean;
  mode: VoiceMode;
  pulseEnabled: boolean;
  onChrome: (code: number) => void;
}

function HotkeyKeys({ keys }: { keys: string[] | null }) {
  if (!keys || keys.length < 2 || !keys[0] || !keys[1]) return <span className="hotkey-unset">Not set</span>;
  return (
    <span className="hotkey-keys">
      <kbd>{keys[0]}</kbd>
      <kbd>{keys[1]}</kbd>
    </span>
  );
}

export function OverlayDock({ isRecording, isProcessing, updateBlocked, mode, pulseEnabled, onChrome }: DockProps) {
  const { settings } = useSettings();
  const [hovered, setHovered] = useState(false);
  const [dockState, setDockState] = useState<DockState>("idle");
  const [openButtonShown, setOpenButtonShown] = useState(false);
  const [openButtonHiding, setOpenButtonHiding] = useState(false);
  const [faceShown, setFaceShown] = useState(false);
  const leaveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const stateTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const stateRef = useRef<DockState>("idle");
  const buttonShownRef = useRef(false);
  stateRef.current = dockState;
  buttonShownRef.current = openButtonShown;

  const voiceActive = isRecording || isProcessing || updateBlocked;
  const open = dockState !== "idle";
  const wide = dockState === "expanding" || dockState === "open" || dockState === "collapsing";
  const faceAllowed = open && !voiceActive;
  const chrome =
    (voiceActive ? 1 : 0) + (open ? 10 : 0) + (faceAllowed ? 20 : 0) + (hovered ? 100 : 0) + (openButtonShown ? 400 : 0);

  useEffect(() => onChrome(chrome), [chrome, onChrome]);

  const go = (next: DockState, after?: number) => {
    if (stateTimer.current) clearTimeout(stateTimer.current);
    stateTimer.current = null;
    if (after === undefined) {
      setDockState(next);
      return;
    }
    stateTimer.current = setTimeout(() => {
      stateTimer.current = null;
      setDockState(next);
    }, after);
  };

  // Hover changes drive the dock's states.
  useEffect(() => {
    const s = stateRef.current;
    if (hovered) {
      if (s === "idle" || s === "shrinking") {
        go("expanding");
        go("open", DOCK_TIMING.expandMs);
      } else if (s === "collapsing") {
        go("open");
      }
    } else if (s === "open" || s === "expanding") {
      setDockState("collapsing");
      go("shrinking", buttonShownRef.current ? DOCK_TIMING.collapseWithButtonMs : 0);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hovered]);

  useEffect(() => {
    if (dockState === "shrinking") go("idle", DOCK_TIMING.shrinkMs);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [dockState]);

  // The open button.
  const wantButton = dockState === "open" && hovered && !voiceActive;
  useEffect(() => {
    if (wantButton) {
      const t = setTimeout(() => {
        setOpenButtonShown(true);
        setOpenButtonHiding(false);
      }, DOCK_TIMING.openButtonShowMs);
      return () => clearTimeout(t);
    }
    if (!buttonShownRef.current) return;
    setOpenButtonHiding(true);
    const t = setTimeout(() => {
      setOpenButtonShown(false);
      setOpenButtonHiding(false);
    }, DOCK_TIMING.openButtonHideMs);
    return () => clearTimeout(t);
  }, [wantButton]);

  // The hotkey face.
  useEffect(() => {
    if (dockState === "expanding") {
      setFaceShown(false);
      const t = setTimeout(() => setFaceShown(true), DOCK_TIMING.faceShowMs);
      return () => clearTimeout(t);
    }
    setFaceShown(dockState === "open" || dockState === "collapsing");
  }, [dockState]);

  useEffect(
    () => () => {
      if (leaveTimer.current) clearTimeout(leaveTimer.current);
      if (stateTimer.current) clearTimeout(stateTimer.current);
    },
    [],
  );

  const enter = () => {
    if (leaveTimer.current) clearTimeout(leaveTimer.current);
    leaveTimer.current = null;
    setHovered(true);
  };
  const leave = () => {
    if (leaveTimer.current) clearTimeout(leaveTimer.current);
    leaveTimer.current = setTimeout(() => {
      leaveTimer.current = null;
      setHovered(false);
    }, DOCK_TIMING.hoverLeaveMs);
  };
  const openMain = () => {
    setOpenButtonHiding(true);
    setTimeout(() => {
      setOpenButtonShown(false);
      setOpenButtonHiding(false);
    }, DOCK_TIMING.openButtonHideMs);
    setHovered(false);
    invoke("focus_main_window").catch(() => {});
  };

  const size = updateBlocked
    ? DOCK_SIZES.update
    : isRecording || isProcessing
      ? DOCK_SIZES.voice
      : wide
        ? DOCK_SIZES.wide
        : DOCK_SIZES.idle;
  const colors = modeColors(mode);
  const pillClasses = [
    "overlay-dock-pill",
    "overlay-hit-target",
    wide ? "is-wide" : "is-idle-size",
    voiceActive ? "is-voice-active" : "",
    updateBlocked ? "is-updating" : "",
    isRecording ? "is-recording" : "",
    isProcessing && !isRecording ? "is-processing" : "",
    pulseEnabled ? (mode === "transcribing" ? "animate-pulse-smart" : "animate-pulse-assistant") : "",
  ]
    .filter(Boolean)
    .join(" ");
  const pillStyle = {
    width: size.width,
    height: size.height,
    minWidth: size.width,
    maxWidth: size.width,
    minHeight: size.height,
    maxHeight: size.height,
    overflow: voiceActive ? "hidden" : "visible",
    ...(voiceActive && !updateBlocked ? { "--mic-glow-color": colors.glow } : {}),
  } as CSSProperties;
  const buttonVisible = openButtonShown && !openButtonHiding;

  return (
    <div className="overlay-dock-anchor" onPointerEnter={enter} onPointerLeave={leave} data-dock-state={dockState}>
      <button
        type="button"
        className={`overlay-open-talvenor${buttonVisible ? " is-visible overlay-hit-target" : ""}`}
        aria-hidden={!buttonVisible}
        tabIndex={buttonVisible ? 0 : -1}
        onClick={openMain}
      >
        Open Talvenor <span aria-hidden="true">→</span>
      </button>
      <div className={pillClasses} style={pillStyle} data-testid="overlay-dock-pill">
        {updateBlocked ? (
          <div className="dock-updating">
            <span className="dock-ring" aria-hidden="true" />
            <span>Updating</span>
          </div>
        ) : isRecording || isProcessing ? (
          <>
            <div
              className={`dock-comet${isProcessing && !isRecording ? " is-fading" : ""}`}
              style={{ background: colors.comet }}
              aria-hidden="true"
            />
            {isProcessing && !isRecording && <EdgeAurora active variant="pill" lifecycle="continuous" stickMs={4500} />}
            <div className="dock-indicator">
              {isRecording ? (
                <MicLevelBars active />
              ) : (
                <span className="dock-dots" aria-label="Processing">
                  <i />
                  <i />
                  <i />
                </span>
              )}
            </div>
          </>
        ) : (
          <>
            {!open && <div className="dock-idle-pill" aria-hidden="true" />}
            {faceAllowed && faceShown && (
              <div className="dock-hotkey-face">
                <HotkeyKeys keys={settings.dictationHotkey} />
                <span> to dictate, </span>
                <HotkeyKeys keys={settings.assistantHotkey} />
                <span> for Assistant</span>
              </div>
            )}
          </>
        )}
      </div>
    </div>
  );
}
