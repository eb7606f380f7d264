// A reminder row and the add-reminder dialog; the first-run tutorial shows them too.
import { useEffect, useRef, useState } from "react";
import { formatReminderTime, nextOccurrence } from "../time";
import { Modal, useLater } from "../common";

export function ReminderRow({ label, at, leaving = false, onRemove }: { label: string; at: number; leaving?: boolean; onRemove: () => void }) {
  return (
    <li className={`tool-row reminder-row${leaving ? " is-leaving" : ""}`} data-testid="reminder-row">
      <span className="tool-row-text is-one-line" title={label}>
        {label}
      </span>
      <span className="tool-chip">{formatReminderTime(at)}</span>
      <button type="button" className="tool-row-delete" aria-label="Remove reminder" disabled={leaving} onClick={onRemove}>
        ×
      </button>
    </li>
  );
}

const HOURS = Array.from({ length: 24 }, (_, i) => String(i + 1));
const MINUTES = Array.from({ length: 60 }, (_, i) => String(i).padStart(2, "0"));

/** The due time the dialog saves: the next such local time, hour 24 being midnight. */
export const dialogDueTime = (hour: string, minute: string, now = Date.now()) => nextOccurrence(Number(hour) % 24, Number(minute), now);

function Column({ items, value, onPick, label }: { items: string[]; value: string; onPick: (v: string) => void; label: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const list = ref.current;
    const el = list?.querySelector<HTMLElement>('[aria-selected="true"]');
    if (list && el) list.scrollTop = el.offsetTop - list.clientHeight / 2 + el.clientHeight / 2;
  }, [value]);
  return (
    <div ref={ref} className="time-column" role="listbox" aria-label={label}>
      {items.map((it) => (
        <button type="button" role="option" key={it} aria-selected={it === value} className={it === value ? "is-selected" : ""} onClick={() => onPick(it)}>
          {it}
        </button>
      ))}
    </div>
  );
}

export function AddReminderDialog({ onSave, onClose }: { onSave: (text: string, at: number) => void; onClose: () => void }) {
  const [text, setText] = useState("");
  const [hour, setHour] = useState("12");
  const [minute, setMinute] = useState("00");
  const [closing, setClosing] = useState(false);
  const later = useLater();
  const close = (save: boolean) => {
    if (closing) return;
    setClosing(true);
    later(220, () => {
      if (save) onSave(text.trim(), dialogDueTime(hour, minute));
      onClose();
    });
  };
  return (
    <Modal label="Add reminder" closing={closing} onBackdrop={() => close(false)} onEscape={() => close(false)} className="add-reminder-dialog">
      <input className="dialog-text" placeholder="Reminder for?" aria-label="Reminder for?" value={text} autoFocus onChange={(e) => setText(e.target.value)} />
      <div className="time-columns">
        <Column items={HOURS} value={hour} onPick={setHour} label="Hour" />
        <span className="time-dot">.</span>
        <Column items={MINUTES} value={minute} onPick={setMinute} label="Minute" />
      </div>
      <div className="dialog-actions">
        <button type="button" aria-label="Cancel" onClick={() => close(false)}>
          ×
        </button>
        <button type="button" className="primary" aria-label="Save reminder" disabled={!text.trim()} onClick={() => close(true)}>
          ✓
        </button>
      </div>
    </Modal>
  );
}
