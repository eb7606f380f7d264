// The satisfaction scale and the submit button that the feedback page and card share.
import { Spinner } from "../../ui";
import { FEEDBACK_LABELS } from "./feedback";

export type SubmitPhase = "idle" | "submitting" | "success" | "error";

export function SatisfactionScale({
  level,
  onChange,
  variant = "full",
  tone = "light",
  showLabels = true,
}: {
  level: number | null;
  onChange: (level: number) => void;
  variant?: "full" | "compact";
  tone?: "light" | "dark";
  showLabels?: boolean;
}) {
  const dot = variant === "full" ? 14 : 10;
  const labelSize = variant === "full" ? 10 : 7;
  const fill = level ? (level - 1) * 20 : 0;
  return (
    <div className={`satisfaction-scale is-${variant} is-${tone}`} role="radiogroup" aria-label="Satisfaction">
      <div className="satisfaction-track" aria-hidden="true">
        <div className="satisfaction-track-fill" style={{ width: `${fill}%` }} />
      </div>
      <div className="satisfaction-dots">
        {FEEDBACK_LABELS.map((label, i) => {
          const n = i + 1;
          const filled = level !== null && n <= level;
          const chosen = level === n;
          return (
            <div key={label} className="satisfaction-slot">
              <button
                type="button"
                role="radio"
                aria-checked={chosen}
                aria-label={label}
                title={label}
                className={`satisfaction-dot${filled ? " is-filled" : ""}${chosen ? " is-chosen" : ""}`}
                style={{ width: dot, height: dot, transform: chosen ? "scale(1.25)" : undefined }}
                onClick={() => onChange(n)}
              />
              {showLabels && (
                <span className={`satisfaction-label${chosen ? " is-chosen" : ""}`} style={{ fontSize: labelSize }}>
                  {label}
                </span>
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}

export function FeedbackSubmitButton({ phase, disabled = false, onClick, size = "md" }: { phase: SubmitPhase; disabled?: boolean; onClick: () => void; size?: "sm" | "md" }) {
  const off = disabled || phase === "submitting" || phase === "success";
  return (
    <button type="button" className={`feedback-submit is-${size} is-${phase}`} disabled={off} onClick={onClick}>
      {phase === "idle" && "Submit"}
      {phase === "submitting" && <Spinner size={20} label="Loading" />}
      {phase === "success" && (
        <>
          <svg className="feedback-check" viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
            <circle className="feedback-check-circle" cx="12" cy="12" r="10" fill="none" stroke="currentColor" strokeWidth="2" />
            <path className="feedback-check-tick" d="M7 12.5l3.2 3.2L17 9" fill="none" stroke="currentColor" strokeWidth="2" />
          </svg>
          Submitted!
        </>
      )}
      {phase === "error" && "Submission failed"}
    </button>
  );
}
