// The small feedback card that offers itself now and then at the bottom right of the main window.
import { useEffect, useRef, useState } from "react";
import { useAuth } from "../../auth/AuthProvider";
import { isConnectionPurgedError } from "../../backend/backendFetch";
import { SIGN_IN_TEXT, failureText, feedbackTimings, markFeedbackShown, shouldPromptFeedback, submitFeedback } from "./feedback";
import { FeedbackSubmitButton, SatisfactionScale, type SubmitPhase } from "./FeedbackParts";
import "./feedback.css";

type Step = "hidden" | "rating" | "feedback";

export function FeedbackWidget() {
  const { user, session } = useAuth();
  const userId = user?.id ?? null;
  const [active, setActive] = useState(false);
  const [open, setOpen] = useState(false);
  const [closing, setClosing] = useState(false);
  const [step, setStep] = useState<Step>("hidden");
  const [level, setLevel] = useState<number | null>(null);
  const [message, setMessage] = useState("");
  const [phase, setPhase] = useState<SubmitPhase>("idle");
  const [error, setError] = useState("");
  const showing = useRef(false);
  showing.current = active && step !== "hidden";
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const successTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const later = (ms: number, fn: () => void) => {
    const t = setTimeout(fn, ms);
    timers.current.push(t);
    return t;
  };
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  useEffect(() => {
    if (!userId) {
      setActive(false);
      return;
    }
    const check = () => {
      if (showing.current) return;
      if (!shouldPromptFeedback()) return;
      markFeedbackShown();
      setActive(true);
      setStep("rating");
      setOpen(true);
    };
    check();
    const t = setInterval(check, feedbackTimings.checkEveryMs);
    return () => clearInterval(t);
  }, [userId]);

  const close = () => {
    if (successTimer.current) clearTimeout(successTimer.current);
    successTimer.current = null;
    setClosing(true);
    later(feedbackTimings.closeResetMs, () => {
      setActive(false);
      setOpen(false);
      setClosing(false);
      setStep("hidden");
      setLevel(null);
      setMessage("");
      setError("");
      setPhase("idle");
    });
  };

  const submit = async () => {
    if (level === null || phase !== "idle") return;
    const token = session?.access_token;
    if (!token) {
      setError(SIGN_IN_TEXT);
      return;
    }
    setPhase("submitting");
    setError("");
    try {
      await submitFeedback(token, level, message.trim());
      setPhase("success");
      successTimer.current = later(feedbackTimings.successHoldMs, close);
    } catch (e) {
      setPhase("idle");
      if (!isConnectionPurgedError(e)) setError(failureText(e));
    }
  };

  if (!userId || !active || step === "hidden") return null;
  return (
    <div role="dialog" aria-label="Feedback" className={`feedback-widget${closing ? " is-closing" : ""}`}>
      {open && (
        <div className="feedback-card">
          <button type="button" className="feedback-close" aria-label="Close feedback" onClick={close}>
            ×
          </button>
          <p className="feedback-card-title">Enjoying Talvenor?</p>
          <div className="feedback-steps">
            <div className={`feedback-strip is-${step}`}>
              <div className="feedback-step" aria-hidden={step !== "rating"}>
                {step === "rating" && (
                  <SatisfactionScale
                    level={level}
                    variant="compact"
                    tone="dark"
                    onChange={(n) => {
                      setLevel(n);
                      later(feedbackTimings.stepSlideMs, () => setStep("feedback"));
                    }}
                  />
                )}
              </div>
              <div className="feedback-step" aria-hidden={step !== "feedback"}>
                {step === "feedback" && (
                  <>
                    <textarea
                      aria-label="Message"
                      rows={2}
                      placeholder="Tell us more (optional)…"
                      value={message}
                      disabled={phase !== "idle"}
                      onChange={(e) => setMessage(e.target.value)}
                    />
                    {error && (
                      <p className="feedback-error" role="alert">
                        {error}
                      </p>
                    )}
                    <FeedbackSubmitButton phase={phase} size="sm" disabled={level === null} onClick={() => void submit()} />
                  </>
                )}
              </div>
            </div>
          </div>
        </div>
      )}
      <button type="button" className="feedback-open" aria-label="Open feedback" onClick={() => setOpen(true)}>
        <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
          <path d="M4 5h16v10H9l-5 4z" fill="none" stroke="currentColor" strokeWidth="2" strokeLinejoin="round" />
        </svg>
      </button>
    </div>
  );
}
