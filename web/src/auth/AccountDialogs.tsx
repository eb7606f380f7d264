// The two account dialogs of a signed-in user: change password (e-mail code, then the new password)
// and delete account (warning, conscious confirmation, e-mail code, last check).
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Button, CodeEntry, Dialog, FormMessage, TextField } from "../ui";
import type { User } from "@supabase/supabase-js";
import { backendClient } from "../backend/client";
import { backendSettings } from "../backend/config";
import { backendFetch, isConnectionPurgedError } from "../backend/backendFetch";
import { CaptchaWidget, useCaptcha } from "./captcha";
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

function Message({ text }: { text: string | null }) {
  return <FormMessage>{text}</FormMessage>;
}

/** A step of a dialog: its own form, with the actions at the bottom (Enter submits). */
function StepForm({ onSubmit, children, actions }: { onSubmit: () => void; children: ReactNode; actions: ReactNode }) {
  return (
    <form
      className="account-step"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit();
      }}
    >
      {children}
      <div className="ui-dialog-actions">{actions}</div>
    </form>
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
  const title = step === "send" ? "Change your password" : step === "verify" ? "Enter the code" : "Set a new password";
  const cancel = (
    <Button variant="secondary" onClick={onClose}>
      Cancel
    </Button>
  );
  return (
    <Dialog open={open} onClose={onClose} title={title} label="Change your password" width={440} fitToViewport>
      {step === "send" && (
        <StepForm
          onSubmit={() => void send()}
          actions={
            <>
              {cancel}
              <Button type="submit" variant="primary" busy={busy} disabled={captcha.configured && !captcha.ready}>
                Send reset code
              </Button>
            </>
          }
        >
          <p className="account-lead">
            We'll email a one-time code to <strong>{email}</strong>.
          </p>
          <TextField label="Email" type="email" value={email} readOnly noErrorLine />
          <CaptchaWidget captcha={captcha} />
          <Message text={message} />
        </StepForm>
      )}
      {step === "verify" && (
        <StepForm
          onSubmit={() => void verify()}
          actions={
            <>
              {cancel}
              <Button type="submit" variant="primary" busy={busy} disabled={!codeComplete}>
                Verify code
              </Button>
            </>
          }
        >
          <p className="account-lead">Check your inbox for the 6-digit code.</p>
          <CodeEntry value={digits} onChange={setDigits} disabled={busy} invalid={Boolean(message)} />
          <Message text={message} />
          <p className="account-foot">
            Didn't get it?{" "}
            <Button variant="link" disabled={busy || left > 0} onClick={() => void send()}>
              {left > 0 ? `Resend in ${left}s` : "Resend code"}
            </Button>
          </p>
        </StepForm>
      )}
      {step === "password" && (
        <StepForm
          onSubmit={() => void update()}
          actions={
            <>
              {cancel}
              <Button type="submit" variant="primary" busy={busy}>
                Update password
              </Button>
            </>
          }
        >
          <p className="account-lead">Choose something strong — at least 8 characters.</p>
          <TextField label="New Password" type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="new-password" autoFocus noErrorLine />
          <TextField label="Confirm Password" type="password" value={confirm} onChange={(e) => setConfirm(e.target.value)} autoComplete="new-password" noErrorLine />
          <Message text={message} />
        </StepForm>
      )}
    </Dialog>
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
    <Button variant="secondary" disabled={busy} onClick={onClose}>
      Cancel
    </Button>
  );
  const tick = (ok: boolean) =>
    ok ? (
      <span className="account-tick" aria-hidden="true">
        {" "}
        ✓
      </span>
    ) : null;
  const sampleReversed = reversedSkip(SAMPLE_PASSWORD);
  const title = phase === "final" ? "Are you sure?" : phase === "otp" ? (otpStep === "send" ? "Verify with email" : "Enter the code") : "Delete your account?";
  return (
    <Dialog open={open} onClose={onClose} dismissible={!busy} title={title} label="Delete account" width={480} className="delete-account-dialog" fitToViewport>
      <div className="account-phase" style={{ transition: `opacity ${DIALOG_FADE_MS}ms`, opacity: visible ? 1 : 0 }}>
        {phase === "warn" && (
          <>
            <p className="account-warning">
              You will lose <strong>all your data</strong>
            </p>
            <p>Deleted accounts cannot be recovered. They are completely wiped.</p>
            <p>Your account will be deleted under your own confirmation. This action cannot be reversed.</p>
            <div className="ui-dialog-actions">
              {cancel}
              <Button variant="destructive" onClick={() => go("conscious")}>
                Yes, delete my account
              </Button>
            </div>
          </>
        )}
        {phase === "conscious" && (
          <StepForm
            onSubmit={() => canCheck && !busy && void check()}
            actions={
              <>
                {cancel}
                <Button type="submit" variant="destructive" disabled={!canCheck || busy}>
                  {busy ? "Checking…" : "I'm conscious of my decision"}
                </Button>
              </>
            }
          >
            <p>
              {hasPassword
                ? `Type your password, then your password reversed with every other character skipped (for "${SAMPLE_PASSWORD}" that is "${sampleReversed}"), then your current email.`
                : `Type "${PLACEHOLDER_PHRASE}" as the password, then that phrase reversed with every other character skipped (for "${SAMPLE_PASSWORD}" that is "${sampleReversed}"), then your current email.`}{" "}
              This is to make you conscious of your decision. <span className="account-danger-text">It cannot be reversed.</span>
            </p>
            <TextField
              label={<>Password{tick(passwordOk)}</>}
              type={hasPassword ? "password" : "text"}
              placeholder={hasPassword ? "Your account password" : "Placeholder password"}
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              autoComplete="current-password"
              autoFocus
              noErrorLine
            />
            <TextField
              label={<>Password (reversed, skip every other){tick(reversedOk)}</>}
              placeholder={`${sampleReversed.slice(0, 4)}…`}
              value={reversed}
              onChange={(e) => setReversed(e.target.value)}
              autoComplete="off"
              noErrorLine
            />
            <TextField label={<>Current email{tick(emailOk)}</>} type="email" placeholder="you@example.com" value={emailField} onChange={(e) => setEmailField(e.target.value)} autoComplete="off" noErrorLine />
            {hasPassword && <CaptchaWidget captcha={captcha} />}
            <Message text={message} />
          </StepForm>
        )}
        {phase === "otp" && otpStep === "send" && (
          <StepForm
            onSubmit={() => void sendCode()}
            actions={
              <>
                {cancel}
                <Button type="submit" variant="primary" disabled={busy || (captcha.configured && !captcha.ready)}>
                  {busy ? "Sending…" : "Send verification code"}
                </Button>
              </>
            }
          >
            <p>
              We'll send a one-time code to <strong>{email}</strong> before the final confirmation.
            </p>
            <CaptchaWidget captcha={captcha} />
            <Message text={message} />
          </StepForm>
        )}
        {phase === "otp" && otpStep === "verify" && (
          <StepForm
            onSubmit={() => void verify()}
            actions={
              <>
                {cancel}
                <Button disabled={busy || left > 0} onClick={() => setOtpStep("send")}>
                  {left > 0 ? `Resend in ${left}s` : "Resend"}
                </Button>
                <Button type="submit" variant="primary" disabled={busy}>
                  {busy ? "Verifying…" : "Verify code"}
                </Button>
              </>
            }
          >
            <p>Check your inbox for the 6-digit code.</p>
            <CodeEntry value={digits} onChange={setDigits} disabled={busy} invalid={Boolean(message)} />
            <Message text={message} />
          </StepForm>
        )}
        {phase === "final" && (
          <>
            <p>Take a moment to think it through. This is the last check before your account is really gone.</p>
            <Message text={message} />
            <div className="ui-dialog-actions">
              {cancel}
              <Button variant="destructive" disabled={busy} onClick={() => void remove()}>
                {busy ? "Deleting…" : "I'm sure, delete my account"}
              </Button>
            </div>
          </>
        )}
      </div>
    </Dialog>
  );
}
