// Records a two-key chord: the first key (a modifier) and a second key, held together.
import { useEffect, useState } from "react";
import { Button, Dialog } from "../ui";
import { isValidChord, keyName, type HotkeyPair } from "./model";

export const HOTKEY_SAVE_FAILED = "Could not save this hotkey. It may already be assigned to another action.";

function failureText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string" && (e as { message: string }).message) return (e as { message: string }).message;
  return HOTKEY_SAVE_FAILED;
}

export function HotkeyRecordingDialog({
  open,
  title,
  hint,
  onClose,
  onConfirm,
}: {
  open: boolean;
  title: string;
  hint: string;
  onClose: () => void;
  onConfirm: (pair: HotkeyPair) => Promise<void>;
}) {
  const [recording, setRecording] = useState(false);
  const [first, setFirst] = useState<string | null>(null);
  const [second, setSecond] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!open) {
      setRecording(false);
      setError(null);
    } else {
      setFirst(null);
      setSecond(null);
    }
  }, [open]);

  useEffect(() => {
    if (!recording) return;
    let firstKey: string | null = null;
    const down = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      // An auto-repeat is never a second key; as the first key it is a key held down, which counts (the
      // page may have missed its release while another program held the keyboard).
      if (e.repeat && firstKey !== null) return;
      const name = keyName(e.key);
      // A held key that the system repeats without marking the repeat is still the first key.
      if (firstKey !== null && name === firstKey) return;
      if (firstKey === null) {
        firstKey = name;
        setFirst(name);
      } else {
        setSecond(name);
        setRecording(false);
      }
    };
    const up = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (firstKey !== null) {
        // The two keys must be held together.
        firstKey = null;
        setFirst(null);
        setSecond(null);
        setRecording(false);
      }
    };
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    return () => {
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
    };
  }, [recording]);

  const valid = isValidChord(first, second);
  const confirm = async () => {
    if (!valid || busy) return;
    setError(null);
    setBusy(true);
    try {
      await onConfirm([first!, second!]);
      onClose();
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  const state = recording ? (first ? "holding" : "recording") : valid ? "recorded" : first || second ? "invalid" : "idle";
  const status: Record<typeof state, string> = {
    idle: "Click the red button, then hold a modifier key (Ctrl, Shift, Alt or Meta) and a second key together.",
    recording: "Recording… hold a modifier key and a second key together.",
    holding: "Keep holding it and press the second key.",
    recorded: "Recorded. Confirm to save this chord, or click the button to record again.",
    invalid: "The first key must be Ctrl, Shift, Alt or Meta. Click the button to record again.",
  };

  return (
    <Dialog
      open={open}
      onClose={onClose}
      title={title}
      className={`hotkey-dialog is-${state}`}
      fitToViewport
      width={460}
      // While recording, Escape is a key of the chord, not a request to close.
      onEscapeKeyDown={(e) => recording && e.preventDefault()}
      actions={
        <>
          <Button variant="secondary" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="primary" disabled={!valid} busy={busy} onClick={() => void confirm()}>
            Confirm
          </Button>
        </>
      }
    >
      <p className="hotkey-hint">{hint}</p>
      <div className="hotkey-recorder">
        <button
          type="button"
          aria-label="Record hotkey"
          aria-pressed={recording}
          className={`record-button${recording ? " is-recording" : ""}`}
          onClick={() => {
            setFirst(null);
            setSecond(null);
            setRecording((r) => !r);
          }}
        >
          <span className="record-button-dot" aria-hidden="true" />
        </button>
        <div className="hotkey-boxes">
          <span className={`hotkey-box${first ? " is-set" : ""}${recording && !first ? " is-waiting" : ""}`} data-testid="first-key">
            {first ?? "First key"}
          </span>
          <span className="hotkey-plus" aria-hidden="true">
            +
          </span>
          <span className={`hotkey-box${second ? " is-set" : ""}${recording && first ? " is-waiting" : ""}`} data-testid="second-key">
            {second ?? "Second key"}
          </span>
        </div>
        <p className="hotkey-status" role="status" data-testid="hotkey-status">
          {status[state]}
        </p>
      </div>
      <p role={error ? "alert" : undefined} className="hotkey-error">
        {error}
      </p>
    </Dialog>
  );
}
