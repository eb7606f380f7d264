import { useRef } from "react";

/** Six one-digit boxes. `value` is the digits typed so far (positions may be blank). */
export function CodeInput({ value, onChange, disabled }: { value: string[]; onChange: (v: string[]) => void; disabled?: boolean }) {
  const boxes = useRef<(HTMLInputElement | null)[]>([]);
  const focus = (i: number) => boxes.current[Math.max(0, Math.min(5, i))]?.focus();
  const set = (i: number, d: string) => {
    const next = [...value];
    next[i] = d;
    onChange(next);
  };
  return (
    <div className="code-input" role="group" aria-label="6-digit code">
      {Array.from({ length: 6 }, (_, i) => (
        <input
          key={i}
          ref={(el) => (boxes.current[i] = el)}
          inputMode="numeric"
          autoComplete={i === 0 ? "one-time-code" : "off"}
          aria-label={`Digit ${i + 1}`}
          maxLength={2}
          disabled={disabled}
          value={value[i] ?? ""}
          onChange={(e) => {
            const digits = e.target.value.replace(/\D/g, "");
            if (!digits) return set(i, "");
            set(i, digits[digits.length - 1]);
            focus(i + 1);
          }}
          onKeyDown={(e) => {
            if (e.key === "Backspace" && !value[i] && i > 0) {
              e.preventDefault();
              set(i - 1, "");
              focus(i - 1);
            } else if (e.key === "ArrowLeft") focus(i - 1);
            else if (e.key === "ArrowRight") focus(i + 1);
          }}
          onPaste={(e) => {
            e.preventDefault();
            const digits = e.clipboardData.getData("text").replace(/\D/g, "").slice(0, 6).split("");
            if (!digits.length) return;
            const next = [...value];
            digits.forEach((d, k) => (next[k] = d));
            onChange(next);
            focus(Math.min(5, digits.length));
          }}
        />
      ))}
    </div>
  );
}
