// Records a two-key chord: the first key (a modifier) and a second key, held together.
import { useEffect, useState } from "react";
import { Modal } from "./controls";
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
      if (e.repeat) return;
      const name = keyName(e.key);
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

  return (
    <Modal open={open} onClose={onClose} label={title} className="hotkey-dialog">
      <h2>{title}</h2>
      <p className="hotkey-hint">{hint}</p>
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
      />
      <div className="hotkey-boxes">
        <span className={`hotkey-box${first ? " is-set" : ""}`} data-testid="first-key">
          {first ?? "First key"}
        </span>
        <span aria-hidden="true">+</span>
        <span className={`hotkey-box${second ? " is-set" : ""}`} data-testid="second-key">
          {second ?? "Second key"}
        </span>
      </div>
      {error && (
        <p role="alert" className="hotkey-error">
          {error}
        </p>
      )}
      <div className="modal-actions">
        <button type="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="primary" disabled={!valid || busy} onClick={() => void confirm()}>
          Confirm
        </button>
      </div>
    </Modal>
  );
}
