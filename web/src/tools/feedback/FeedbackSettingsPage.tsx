// The settings area's feedback page.
import { useEffect, useRef, useState } from "react";
import { useAuth } from "../../auth/AuthProvider";
import { isConnectionPurgedError } from "../../backend/backendFetch";
import { SIGN_IN_TEXT, failureText, feedbackTimings, submitFeedback } from "./feedback";
import { FeedbackSubmitButton, SatisfactionScale, type SubmitPhase } from "./FeedbackParts";
import "./feedback.css";

export function FeedbackSettingsPage() {
  const { session } = useAuth();
  const [level, setLevel] = useState<number | null>(null);
  const [message, setMessage] = useState("");
  const [phase, setPhase] = useState<SubmitPhase>("idle");
  const [error, setError] = useState("");
  // Says that the last feedback was sent; it stays after the form clears, until the user starts again.
  const [sent, setSent] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);
  const later = (ms: number, fn: () => void) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => mounted.current && fn(), ms);
  };
  const fail = (text: string) => {
    setError(text);
    setPhase("error");
    later(feedbackTimings.errorPhaseMs, () => setPhase("idle"));
  };
  const submit = async () => {
    if (level === null || phase !== "idle") return;
    const token = session?.access_token;
    if (!token) return fail(SIGN_IN_TEXT);
    setPhase("submitting");
    setError("");
    setSent(false);
    try {
      await submitFeedback(token, level, message.trim());
      if (!mounted.current) return;
      setPhase("success");
      setSent(true);
      later(feedbackTimings.successHoldMs, () => {
        setLevel(null);
        setMessage("");
        setPhase("idle");
      });
    } catch (e) {
      if (!mounted.current) return;
      fail(isConnectionPurgedError(e) ? "" : failureText(e));
    }
  };
  const busy = phase === "submitting" || phase === "success";
  return (
    <section className="settings-feedback feedback-page">
      <h2>Feedback</h2>
      <div className="feedback-panel">
        <p className="feedback-question">How satisfied are you with Talvenor?</p>
        <SatisfactionScale
          level={level}
          onChange={(n) => {
            if (busy) return;
            setLevel(n);
            setSent(false);
          }}
          variant="full"
          tone="dark"
        />
      </div>
      <div className="feedback-panel feedback-message-panel">
        <textarea
          aria-label="Message"
          placeholder="Tell us more (optional)…"
          value={message}
          disabled={busy}
          onChange={(e) => {
            setMessage(e.target.value);
            setSent(false);
          }}
        />
      </div>
      {error && (
        <p className="feedback-error" role="alert">
          {error}
        </p>
      )}
      <FeedbackSubmitButton phase={phase} disabled={level === null || phase !== "idle"} onClick={() => void submit()} size="md" />
      <p className="feedback-sent" role="status" data-testid="feedback-sent">
        {sent ? "Thank you! Your feedback was sent." : ""}
      </p>
    </section>
  );
}
