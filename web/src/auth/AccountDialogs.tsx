// The two account dialogs of a signed-in user: change password (e-mail code, then the new password)
// and delete account (warning, conscious confirmation, e-mail code, last check).
import { useEffect, useRef, useState, type ReactNode } from "react";
import type { User } from "@supabase/supabase-js";
import { backendClient } from "../backend/client";
import { backendSettings } from "../backend/config";
import { backendFetch, isConnectionPurgedError } from "../backend/backendFetch";
import { CaptchaWidget, useCaptcha } from "./captcha";
import { CodeInput } from "./CodeInput";
import { passwordProblem } from "./pages";
import { useAuth } from "./AuthProvider";
import { accountHasPassword, reversedSkip } from "./accountRules";

export const DIALOG_FADE_MS = 220;
/** What an account without a password types in the password field instead. */
export const PLACEHOLDER_PHRASE = "delete my talvenor account";
const SAMPLE_PASSWORD = "MySecretPass123";

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function useCountdown(): [number, (s: number) => void] {
  const [left, setLeft] = useState(0);
  useEffect(() => {
    if (left <= 0) return;
    const t = setTimeout(() => setLeft((n) => Math.max(0, n - 1)), 1000);
    return () => clearTimeout(t);
  }, [left]);
  return [left, setLeft];
}

function Modal({
  open,
  onClose,
  canClose = true,
  label,
  closeButton,
  children,
}: {
  open: boolean;
  onClose: () => void;
  canClose?: boolean;
  label: string;
  closeButton?: boolean;
  children: ReactNode;
}) {
  const [shown, setShown] = useState(open);
  const [leaving, setLeaving] = useState(false);
  useEffect(() => {
    if (open) {
      setShown(true);
      setLeaving(false);
      return;
    }
    if (!shown) return;
    setLeaving(true);
    const t = setTimeout(() => {
      setShown(false);
      setLeaving(false);
    }, DIALOG_FADE_MS);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  useEffect(() => {
    if (!shown) return;
    const previous = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    return () => {
      document.body.style.overflow = previous;
    };
  }, [shown]);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && canClose) onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, canClose, onClose]);
  if (!shown) return null;
  return (
    <div
      className={`modal-backdrop ${leaving ? "is-leaving" : "is-open"}`}
      style={{ transition: `opacity ${DIALOG_FADE_MS}ms`, opacity: leaving ? 0 : 1 }}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && canClose) onClose();
      }}
    >
      <div role="dialog" aria-modal="true" aria-label={label} className="modal-card">
        {closeButton && (
          <button type="button" className="modal-close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        )}
        {children}
      </div>
    </div>
  );
}

function Message({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p className="auth-message auth-message-error" role="alert">
      {text}
    </p>
  );
}

type PwStep = "send" | "verify" | "password";

export function ChangePasswordDialog({ open, email, onClose }: { open: boolean; email: string; onClose: () => void }) {
  const captcha = useCaptcha();
  const [step, setStep] = useState<PwStep>("send");
  const [digits, setDigits] = useState<string[]>([]);
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [left, setLeft] = useCountdown();

  useEffect(() => {
    if (!open) return;
    setStep("send");
    setDigits([]);
    setPassword("");
    setConfirm("");
    setMessage(null);
    setLeft(0);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const send = async () => {
    setMessage(null);
    if (!email) return setMessage("No email on this account.");
    if (captcha.configured && !captcha.token) return setMessage("Please complete the captcha challenge.");
    setBusy(true);
    try {
      const { error } = await backendClient.auth.resetPasswordForEmail(email, { captchaToken: captcha.token ?? undefined });
      captcha.reset();
      if (error) {
        if (!isConnectionPurgedError(error)) setMessage(error.message);
        return;
      }
      setDigits([]);
      setStep("verify");
      setLeft(30);
    } catch (e) {
      if (!isConnectionPurgedError(e)) setMessage(errText(e));
    } finally {
      setBusy(false);
    }
  };

  const verify = async () => {
    setMessage(null);
    const code = digits.join("").replace(/\s/g, "");
    if (!/^\d{6}$/.test(code)) return setMessage("Enter the 6-digit code.");
    setBusy(true);
    try {
      const { error } = await backendClient.auth.verifyOtp({ email, token: code, type: "recovery" });
      if (error) {
        if (!isConnectionPurgedError(error)) setMessage(error.message);
        return;
      }
      setStep("password");
    } catch (e) {
      if (!isConnectionPurgedError(e)) setMessage(errText(e));
    } finally {
      setBusy(false);
    }
  };

  const update = async () => {
    setMessage(null);
    const problem = passwordProblem(password, confirm);
    if (problem) return setMessage(problem);
    setBusy(true);
    try {
      const { error } = await backendClient.auth.updateUser({ password });
      if (error) {
        if (!isConnectionPurgedError(error)) setMessage(error.message);
        return;
      }
      onClose();
    } catch (e) {
      if (!isConnectionPurgedError(e)) setMessage(errText(e));
    } finally {
      setBusy(false);
    }
  };

  const codeComplete = digits.join("").replace(/\s/g, "").length === 6;
  return (
    <Modal open={open} onClose={onClose} label="Change your password" closeButton>
      {step === "send" && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          <h2>Change your password</h2>
          <p>
            We'll email a one-time code to <strong>{email}</strong>.
          </p>
          <input type="email" value={email} readOnly aria-label="Email" />
          <CaptchaWidget captcha={captcha} />
          <Message text={message} />
          <button type="submit" disabled={busy || (captcha.configured && !captcha.ready)}>
            Send reset code
          </button>
        </form>
      )}
      {step === "verify" && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void verify();
          }}
        >
          <h2>Enter the code</h2>
          <p>Check your inbox for the 6-digit code.</p>
          <CodeInput value={digits} onChange={setDigits} disabled={busy} />
          <Message text={message} />
          <button type="submit" disabled={busy || !codeComplete}>
            Verify code
          </button>
          <p>
            Didn't get it?{" "}
            <button type="button" disabled={busy || left > 0} onClick={() => void send()}>
              {left > 0 ? `Resend in ${left}s` : "Resend code"}
            </button>
          </p>
        </form>
      )}
      {step === "password" && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void update();
          }}
        >
          <h2>Set a new password</h2>
          <p>Choose something strong — at least 8 characters.</p>
          <label>
            New Password
            <input type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="new-password" />
          </label>
          <label>
            Confirm Password
            <input type="password" value={confirm} onChange={(e) => setConfirm(e.target.value)} autoComplete="new-password" />
          </label>
          <Message text={message} />
          <button type="submit" disabled={busy}>
            Update password
          </button>
        </form>
      )}
    </Modal>
  );
}

type DelPhase = "warn" | "conscious" | "otp" | "final";

export function DeleteAccountDialog({
  open,
  email,
  user,
  accessToken,
  onClose,
}: {
  open: boolean;
  email: string;
  user: User | null;
  accessToken: string | null;
  onClose: () => void;
}) {
  const { forceLogout } = useAuth();
  const captcha = useCaptcha();
  const hasPassword = accountHasPassword(user);
  const [phase, setPhase] = useState<DelPhase>("warn");
  const [visible, setVisible] = useState(true);
  const [otpStep, setOtpStep] = useState<"send" | "verify">("send");
  const [password, setPassword] = useState("");
  const [reversed, setReversed] = useState("");
  const [emailField, setEmailField] = useState("");
  const [digits, setDigits] = useState<string[]>([]);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [left, setLeft] = useCountdown();
  const fadeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (!open) return;
    setPhase("warn");
    setVisible(true);
    setOtpStep("send");
    setPassword("");
    setReversed("");
    setEmailField("");
    setDigits([]);
    setMessage(null);
    setBusy(false);
    setLeft(0);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  useEffect(() => () => void (fadeTimer.current && clearTimeout(fadeTimer.current)), []);

  const go = (next: DelPhase) => {
    setMessage(null);
    setVisible(false);
    if (fadeTimer.current) clearTimeout(fadeTimer.current);
    fadeTimer.current = setTimeout(() => {
      setPhase(next);
      setVisible(true);
    }, DIALOG_FADE_MS);
  };

  const accountEmail = email.trim().toLowerCase();
  const reversedOk = password !== "" && reversed === reversedSkip(password);
  const emailOk = emailField.trim().toLowerCase() === accountEmail && accountEmail !== "";
  const passwordOk = hasPassword ? password !== "" : password === PLACEHOLDER_PHRASE;
  const canCheck = password !== "" && reversedOk && emailOk && (hasPassword ? !captcha.configured || captcha.ready : password === PLACEHOLDER_PHRASE);

  const failConscious = (text: string) => {
    setPassword("");
    setReversed("");
    setEmailField("");
    setMessage(text);
  };

  const check = async () => {
    setMessage(null);
    if (!password) return failConscious("Password field is incorrect.");
    if (!hasPassword) {
      if (password !== PLACEHOLDER_PHRASE) return failConscious("Password field is incorrect.");
    } else {
      if (!accountEmail) return failConscious("Email field is incorrect.");
      if (captcha.configured && !captcha.token) return setMessage("Please complete the captcha challenge.");
      setBusy(true);
      try {
        const { error } = await backendClient.auth.signInWithPassword({
          email: accountEmail,
          password,
          options: { captchaToken: captcha.token ?? undefined },
        });
        captcha.reset();
        if (error) {
          if (isConnectionPurgedError(error)) return;
          const code = (error as { code?: string }).code;
          if (code === "invalid_credentials" || /invalid login credentials/i.test(error.message)) return failConscious("Password field is incorrect.");
          return failConscious("Couldn't verify your password: " + error.message);
        }
      } catch (e) {
        if (!isConnectionPurgedError(e)) failConscious("Couldn't verify your password: " + errText(e));
        return;
      } finally {
        setBusy(false);
      }
    }
    if (reversed !== reversedSkip(password)) return failConscious("Reversed password field is incorrect.");
    if (emailField.trim().toLowerCase() !== accountEmail) return failConscious("Email field is incorrect.");
    setOtpStep("send");
    go("otp");
  };

  const sendCode = async () => {
    setMessage(null);
    if (!email) return setMessage("No email on this account.");
    if (captcha.configured && !captcha.token) return setMessage("Please complete the captcha challenge.");
    setBusy(true);
    try {
      const { error } = await backendClient.auth.resetPasswordForEmail(email, { captchaToken: captcha.token ?? undefined });
      captcha.reset();
      if (error) {
        if (!isConnectionPurgedError(error)) setMessage(error.message);
        return;
      }
      setDigits([]);
      setOtpStep("verify");
      setLeft(60);
    } catch (e) {
      if (!isConnectionPurgedError(e)) setMessage(errText(e));
    } finally {
      setBusy(false);
    }
  };

  const verify = async () => {
    setMessage(null);
    const code = digits.join("").replace(/\s/g, "");
    if (!/^\d{6}$/.test(code)) return setMessage("Please enter the full 6-digit code.");
    setBusy(true);
    try {
      const { error } = await backendClient.auth.verifyOtp({ email, token: code, type: "recovery" });
      if (error) {
        if (!isConnectionPurgedError(error)) setMessage(error.message);
        return;
      }
      go("final");
    } catch (e) {
      if (!isConnectionPurgedError(e)) setMessage(errText(e));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    setMessage(null);
    const { data } = await backendClient.auth.getSession().catch(() => ({ data: { session: null } }));
    const token = data.session?.access_token || accessToken;
    if (!token) return setMessage("Session expired. Please sign in again and retry.");
    setBusy(true);
    try {
      const { url, anonKey } = backendSettings();
      const res = await backendFetch(`${url}/functions/v1/delete-account`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, apikey: anonKey, "Content-Type": "application/json" },
      });
      const body = (await res.json().catch(() => ({}))) as { success?: boolean; error?: unknown };
      if (!res.ok || !body.success) {
        setMessage(typeof body.error === "string" && body.error ? body.error : "Account deletion failed");
        setBusy(false);
        return;
      }
      onClose();
      setTimeout(() => void forceLogout("account_deleted"), DIALOG_FADE_MS);
    } catch (e) {
      if (!isConnectionPurgedError(e)) setMessage(errText(e) || "Account deletion failed");
      setBusy(false);
    }
  };

  const cancel = (
    <button type="button" className="secondary" disabled={busy} onClick={onClose}>
      Cancel
    </button>
  );
  const tick = (ok: boolean) => (ok ? <span aria-hidden="true"> ✓</span> : null);
  const sampleReversed = reversedSkip(SAMPLE_PASSWORD);
  return (
    <Modal open={open} onClose={onClose} canClose={!busy} label="Delete account">
      <div style={{ transition: `opacity ${DIALOG_FADE_MS}ms`, opacity: visible ? 1 : 0 }}>
        {phase === "warn" && (
          <>
            <h2>Delete your account?</h2>
            <p>
              You will lose <strong>all your data</strong>
            </p>
            <p>Deleted accounts cannot be recovered. They are completely wiped.</p>
            <p>Your account will be deleted under your own confirmation. This action cannot be reversed.</p>
            <button type="button" className="danger" onClick={() => go("conscious")}>
              Yes, delete my account
            </button>
            {cancel}
          </>
        )}
        {phase === "conscious" && (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              if (canCheck && !busy) void check();
            }}
          >
            <p>
              {hasPassword
                ? `Type your password, then your password reversed with every other character skipped (for "${SAMPLE_PASSWORD}" that is "${sampleReversed}"), then your current email.`
                : `Type "${PLACEHOLDER_PHRASE}" as the password, then that phrase reversed with every other character skipped (for "${SAMPLE_PASSWORD}" that is "${sampleReversed}"), then your current email.`}{" "}
              This is to make you concious of your decision. <span style={{ color: "#d33" }}>It cannot be reversed.</span>
            </p>
            <label>
              Password{tick(passwordOk)}
              <input
                type={hasPassword ? "password" : "text"}
                placeholder={hasPassword ? "Your account password" : "Placeholder password"}
                value={password}
                onChange={(e) => setPassword(e.target.value)}
                autoComplete="current-password"
              />
            </label>
            <label>
              Password (reversed, skip every other){tick(reversedOk)}
              <input type="text" placeholder={`${sampleReversed.slice(0, 4)}…`} value={reversed} onChange={(e) => setReversed(e.target.value)} autoComplete="off" />
            </label>
            <label>
              Current email{tick(emailOk)}
              <input type="email" placeholder="you@example.com" value={emailField} onChange={(e) => setEmailField(e.target.value)} autoComplete="off" />
            </label>
            {hasPassword && <CaptchaWidget captcha={captcha} />}
            <Message text={message} />
            <button type="submit" className="danger" disabled={!canCheck || busy}>
              {busy ? "Checking…" : "I'm concious of my decision"}
            </button>
            {cancel}
          </form>
        )}
        {phase === "otp" && otpStep === "send" && (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void sendCode();
            }}
          >
            <h2>Verify with email</h2>
            <p>
              We'll send a one-time code to <strong>{email}</strong> before the final confirmation.
            </p>
            <CaptchaWidget captcha={captcha} />
            <Message text={message} />
            <button type="submit" disabled={busy || (captcha.configured && !captcha.ready)}>
              {busy ? "Sending…" : "Send verification code"}
            </button>
            {cancel}
          </form>
        )}
        {phase === "otp" && otpStep === "verify" && (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void verify();
            }}
          >
            <h2>Enter the code</h2>
            <p>Check your inbox for the 6-digit code.</p>
            <CodeInput value={digits} onChange={setDigits} disabled={busy} />
            <Message text={message} />
            <button type="submit" disabled={busy}>
              {busy ? "Verifying…" : "Verify code"}
            </button>
            <button type="button" disabled={busy || left > 0} onClick={() => setOtpStep("send")}>
              {left > 0 ? `Resend in ${left}s` : "Resend"}
            </button>
            {cancel}
          </form>
        )}
        {phase === "final" && (
          <>
            <h2>Are you sure?</h2>
            <p>Take a moment to think it through. This is the last check before your account is really gone.</p>
            <Message text={message} />
            <button type="button" className="danger" disabled={busy} onClick={() => void remove()}>
              {busy ? "Deleting…" : "I'm sure, delete my account"}
            </button>
            {cancel}
          </>
        )}
      </div>
    </Modal>
  );
}
