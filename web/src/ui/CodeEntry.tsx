import { useEffect, useRef } from "react";

/**
 * Six one-digit boxes for an e-mailed code. `value` holds the digits per position (blank where none).
 * The first box takes the focus when `autoFocus` is set; typing a digit moves on to the next box;
 * Backspace in an empty box clears the previous one and moves there; the arrow keys move between
 * boxes; a pasted text fills the boxes with its first six digits. `onComplete` runs once all six
 * boxes hold a digit after a change by the user.
 */
export function CodeEntry({
  value,
  onChange,
  onComplete,
  disabled,
  autoFocus = true,
  invalid,
  label = "6-digit code",
}: {
  value: string[];
  onChange: (v: string[]) => void;
  onComplete?: (code: string) => void;
  disabled?: boolean;
  autoFocus?: boolean;
  invalid?: boolean;
  label?: string;
}) {
  const boxes = useRef<(HTMLInputElement | null)[]>([]);
  const focus = (i: number) => {
    const el = boxes.current[Math.max(0, Math.min(5, i))];
    el?.focus();
    el?.select();
  };
  useEffect(() => {
    if (autoFocus && !disabled) focus(0);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [autoFocus]);
  const commit = (next: string[]) => {
    onChange(next);
    if (onComplete && next.length >= 6 && next.slice(0, 6).every((d) => /^\d$/.test(d ?? ""))) onComplete(next.slice(0, 6).join(""));
  };
  const set = (i: number, d: string) => {
    const next = Array.from({ length: 6 }, (_, k) => value[k] ?? "");
    next[i] = d;
    commit(next);
  };
  return (
    <div className={`ui-code-entry${invalid ? " has-error" : ""}`} role="group" aria-label={label}>
      {Array.from({ length: 6 }, (_, i) => (
        <input
          key={i}
          ref={(el) => {
            boxes.current[i] = el;
          }}
          className="ui-code-box"
          inputMode="numeric"
          pattern="[0-9]*"
          autoComplete={i === 0 ? "one-time-code" : "off"}
          aria-label={`Digit ${i + 1}`}
          aria-invalid={invalid || undefined}
          maxLength={2}
          disabled={disabled}
          value={value[i] ?? ""}
          onFocus={(e) => e.currentTarget.select()}
          onChange={(e) => {
            const digits = e.target.value.replace(/\D/g, "");
            if (!digits) return set(i, "");
            set(i, digits[digits.length - 1]);
            if (i < 5) focus(i + 1);
          }}
          onKeyDown={(e) => {
            // A digit replaces the box's digit and moves on, also when it is the same digit (which
            // would not change the field's value and so not count as an input).
            if (/^\d$/.test(e.key) && !e.ctrlKey && !e.metaKey && !e.altKey) {
              e.preventDefault();
              set(i, e.key);
              if (i < 5) focus(i + 1);
              return;
            }
            if (e.key === "Backspace" && !value[i] && i > 0) {
              e.preventDefault();
              set(i - 1, "");
              focus(i - 1);
            } else if (e.key === "ArrowLeft") {
              e.preventDefault();
              focus(i - 1);
            } else if (e.key === "ArrowRight") {
              e.preventDefault();
              focus(i + 1);
            }
          }}
          onPaste={(e) => {
            e.preventDefault();
            const digits = e.clipboardData.getData("text").replace(/\D/g, "").slice(0, 6).split("");
            if (!digits.length) return;
            const next = Array.from({ length: 6 }, (_, k) => value[k] ?? "");
            digits.forEach((d, k) => (next[k] = d));
            commit(next);
            focus(Math.min(5, digits.length));
          }}
        />
      ))}
    </div>
  );
}
