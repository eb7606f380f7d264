// A reminder row and the add-reminder dialog; the first-run tutorial shows them too.
import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { Modal, ModalRoundButton } from "../../ui";
import { formatReminderTime, nextOccurrence, reminderDateParts } from "../time";
import { useLater } from "../common";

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

/** The due time in full, as the dialog states it before saving: "Tomorrow, Fri 19 Dec at 12.00 pm". */
export function describeDue(at: number, now: number): string {
  const day = new Date(at);
  const today = new Date(now);
  const tomorrow = new Date(now);
  tomorrow.setDate(tomorrow.getDate() + 1);
  const same = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  const p = reminderDateParts(day);
  const date = `${p.weekday.slice(0, 3)} ${p.day} ${p.month}`;
  const when = same(day, today) ? `Today, ${date}` : same(day, tomorrow) ? `Tomorrow, ${date}` : date;
  return `${when} at ${formatReminderTime(at)}`;
}

/** The time now, renewed at the start of every minute (what "today" and "tomorrow" depend on). */
function useMinuteNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setTimeout(() => setNow(Date.now()), 60_000 - (now % 60_000) + 20);
    return () => clearTimeout(t);
  }, [now]);
  return now;
}

/**
 * One wheel of the time picker: its choice sits in the band across the middle. A click, the arrow
 * keys or scrolling the wheel (it settles on the row in the band) choose; only the chosen row is in
 * the Tab order.
 */
function Column({ items, value, onPick, label }: { items: string[]; value: string; onPick: (v: string) => void; label: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const settle = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(settle.current), []);
  useLayoutEffect(() => {
    const list = ref.current;
    const el = list?.querySelector<HTMLElement>('[aria-selected="true"]');
    if (!list || !el) return;
    list.scrollTop = el.offsetTop - (list.clientHeight - el.offsetHeight) / 2;
    if (list.contains(document.activeElement) && document.activeElement !== el) el.focus({ preventScroll: true });
  }, [value]);
  const onScroll = () => {
    clearTimeout(settle.current);
    settle.current = setTimeout(() => {
      const list = ref.current;
      if (!list) return;
      const middle = list.scrollTop + list.clientHeight / 2;
      let best: HTMLElement | null = null;
      for (const el of list.querySelectorAll<HTMLElement>('[role="option"]'))
        if (!best || Math.abs(el.offsetTop + el.offsetHeight / 2 - middle) < Math.abs(best.offsetTop + best.offsetHeight / 2 - middle)) best = el;
      const picked = best?.dataset.value;
      if (picked !== undefined && picked !== value) onPick(picked);
    }, 150);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    const i = items.indexOf(value);
    const to = { ArrowUp: i - 1, ArrowDown: i + 1, Home: 0, End: items.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    onPick(items[Math.max(0, Math.min(items.length - 1, to))]);
  };
  return (
    <div ref={ref} className="time-column" role="listbox" aria-label={label} onScroll={onScroll} onKeyDown={onKeyDown}>
      {items.map((it) => (
        <button
          type="button"
          role="option"
          key={it}
          data-value={it}
          tabIndex={it === value ? 0 : -1}
          aria-selected={it === value}
          className={it === value ? "is-selected" : ""}
          onClick={() => onPick(it)}
        >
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
  const now = useMinuteNow();
  const titleId = useId();
  const close = (save: boolean) => {
    if (closing) return;
    setClosing(true);
    later(220, () => {
      if (save) onSave(text.trim(), dialogDueTime(hour, minute));
      onClose();
    });
  };
  return (
    <Modal labelledBy={titleId} closing={closing} fadeMs={220} onBackdrop={() => close(false)} onEscape={() => close(false)} className="add-reminder-dialog">
      <h2 id={titleId} className="ui-modal-title">
        Add reminder
      </h2>
      <input className="ui-input dialog-text" placeholder="Reminder for?" aria-label="Reminder for?" value={text} autoFocus onChange={(e) => setText(e.target.value)} />
      <div className="time-picker">
        <div className="time-band" aria-hidden="true" />
        <Column items={HOURS} value={hour} onPick={setHour} label="Hour" />
        <span className="time-dot" aria-hidden="true">
          .
        </span>
        <Column items={MINUTES} value={minute} onPick={setMinute} label="Minute" />
      </div>
      <p className="reminder-due" data-testid="reminder-due" aria-live="polite">
        {describeDue(dialogDueTime(hour, minute, now), now)}
      </p>
      <div className="ui-modal-actions">
        <ModalRoundButton label="Cancel" onClick={() => close(false)}>
          ×
        </ModalRoundButton>
        <ModalRoundButton label="Save reminder" primary disabled={!text.trim()} onClick={() => close(true)}>
          ✓
        </ModalRoundButton>
      </div>
    </Modal>
  );
}
