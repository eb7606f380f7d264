// The sign-in pages: sign in, sign up, e-mail code, password reset, new password.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Link, Navigate, Outlet, useLocation, useNavigate } from "react-router-dom";
import { invoke, isDesktopShell } from "../native/bridge";
import { backendClient } from "../backend/client";
import { uiSettings } from "../backend/config";
import { isConnectionPurgedError } from "../backend/backendFetch";
import { CaptchaWidget, useCaptcha } from "./captcha";
import { CodeInput } from "./CodeInput";
import { checkAuthEmail, ERROR_KEY, startGoogleSignIn, type OAuthMode } from "./google";
import { SIGN_OUT_PARTIAL_KEY, VERIFY_FAILED_KEY } from "./session";
import { setRecoveryPending } from "./recovery";

type VerifyState = { email?: string; flow?: "signup" | "recovery" };

function Message({ text, kind = "error" }: { text: string | null; kind?: "error" | "info" }) {
  if (!text) return null;
  return (
    <p className={`auth-message auth-message-${kind}`} role={kind === "error" ? "alert" : "status"}>
      {text}
    </p>
  );
}

/** Scales the form's card down (never up) so that it fits the window. */
function FittedCard({ children }: { children: ReactNode }) {
  const card = useRef<HTMLDivElement>(null);
  const [scale, setScale] = useState(1);
  useLayoutEffect(() => {
    const fit = () => {
      const el = card.current;
      if (!el) return;
      const w = el.offsetWidth || 1;
      const h = el.offsetHeight || 1;
      const roomW = Math.max(120, Math.min(0.44 * window.innerWidth, window.innerWidth - 56));
      const roomH = Math.max(120, window.innerHeight - 56);
      setScale(Math.min(1, roomW / w, roomH / h));
    };
    fit();
    const t = setTimeout(fit, 50);
    window.addEventListener("resize", fit);
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(fit) : null;
    if (ro && card.current) ro.observe(card.current);
    return () => {
      clearTimeout(t);
      window.removeEventListener("resize", fit);
      ro?.disconnect();
    };
  }, []);
  return (
    <div className="auth-card" ref={card} style={{ transform: `scale(${scale})`, transformOrigin: "center" }}>
      {children}
    </div>
  );
}

export function AuthLayout() {
  return (
    <div className="auth-layout">
      <section className="auth-showcase" aria-hidden="true" />
      <section className="auth-form-pane">
        <FittedCard>
          <Outlet />
        </FittedCard>
      </section>
    </div>
  );
}

export function GoogleButton({ mode, onMessage }: { mode: OAuthMode; onMessage: (t: string | null) => void }) {
  const [busy, setBusy] = useState(false);
  const navigate = useNavigate();
  const press = async () => {
    if (busy) return;
    onMessage(null);
    if (uiSettings.inAppSignIn) setBusy(true);
    try {
      const err = await startGoogleSignIn(mode);
      if (err) onMessage(err);
      if (!uiSettings.inAppSignIn) return;
      if (err) return;
      for (let i = 0; i < 8; i++) {
        const { data } = await backendClient.auth.getSession();
        if (data.session) {
          navigate("/", { replace: true });
          return;
        }
        await new Promise((r) => setTimeout(r, 100));
      }
      onMessage("Google sign-in did not complete. Please try again.");
    } catch (e) {
      if (!isConnectionPurgedError(e)) onMessage(e instanceof Error && e.message ? e.message : "Google sign-in failed.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <button type="button" className="google-button" onClick={press} disabled={busy} aria-busy={busy}>
      {busy ? <span className="spinner" aria-hidden="true" /> : null}
      {mode === "signin" ? "Continue with Google" : "Sign up with Google"}
    </button>
  );
}

function takeStored(key: string, storage: Storage): string | null {
  try {
    const v = storage.getItem(key);
    storage.removeItem(key);
    return v;
  } catch {
    return null;
  }
}

export function SignInPage() {
  const navigate = useNavigate();
  const captcha = useCaptcha();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    const verifyFailed = takeStored(VERIFY_FAILED_KEY, sessionStorage);
    const oauthError = takeStored(ERROR_KEY, sessionStorage);
    const partialSignOut = takeStored(SIGN_OUT_PARTIAL_KEY, sessionStorage);
    if (oauthError || verifyFailed || partialSignOut) setMessage(oauthError || verifyFailed || partialSignOut);
    const onFail = (e: Event) => setMessage(String((e as CustomEvent).detail ?? ""));
    window.addEventListener("talvenor-oauth-failed", onFail);
    return () => window.removeEventListener("talvenor-oauth-failed", onFail);
  }, []);

  const submit = async () => {
    setMessage(null);
    const trimmed = email.trim();
    if (!trimmed || !password) return setMessage("Please fill in all fields.");
    if (captcha.configured && !captcha.token) return setMessage("Please complete the captcha challenge.");
    setBusy(true);
    try {
      const { error } = await backendClient.auth.signInWithPassword({
        email: trimmed,
        password,
        options: { captchaToken: captcha.token ?? undefined },
      });
      captcha.reset();
      if (error) {
        if (isConnectionPurgedError(error)) return;
        if (error.message.toLowerCase().includes("email not confirmed")) {
          navigate("/auth/verify", { state: { email: trimmed, flow: "signup" } });
          return;
        }
        setMessage(error.message);
      }
    } catch (e) {
      if (!isConnectionPurgedError(e)) setMessage(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      className="auth-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <h1>Had fun last time? Here's to once more!</h1>
      <p>Sign in to your account</p>
      <GoogleButton mode="signin" onMessage={setMessage} />
      <div className="auth-divider">or</div>
      <label>
        Email
        <input type="email" placeholder="you@example.com" value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="email" />
      </label>
      <label>
        Password
        <input type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="current-password" />
      </label>
      <Link to="/auth/forgot-password" state={{ email: email.trim() }}>
        Forgot password?
      </Link>
      <CaptchaWidget captcha={captcha} />
      <Message text={message} />
      <button type="submit" disabled={busy || (captcha.configured && !captcha.ready)}>
        Sign in
      </button>
      <p>
        Don't have an account? <Link to="/auth/signup">Sign up</Link>
      </p>
    </form>
  );
}

function LegalLink({ url, label }: { url: string; label: string }) {
  if (!url) return <span>{label}</span>;
  return (
    <a
      href={url}
      onClick={(e) => {
        e.preventDefault();
        if (isDesktopShell()) invoke("plugin:opener|open_url", { url }).catch(() => {});
        else window.open(url, "_blank", "noopener");
      }}
    >
      {label}
    </a>
  );
}

export function SignUpPage() {
  const navigate = useNavigate();
  const captcha = useCaptcha();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async () => {
    setMessage(null);
    const trimmed = email.trim();
    if (!trimmed) return setMessage("Email is required.");
    if (!password) return setMessage("Password is required.");
    if (password.length < 8) return setMessage("Password must be at least 8 characters.");
    if (password !== confirm) return setMessage("Passwords do not match.");
    if (captcha.configured && !captcha.token) return setMessage("Please complete the captcha challenge.");
    setBusy(true);
    try {
      const { data, error } = await backendClient.auth.signUp({
        email: trimmed,
        password,
        options: { captchaToken: captcha.token ?? undefined },
      });
      captcha.reset();
      if (error) {
        if (!isConnectionPurgedError(error)) setMessage(error.message);
        return;
      }
      if (!data.user?.identities || data.user.identities.length === 0) {
        setMessage("An account with this email already exists. Please sign in instead.");
        return;
      }
      navigate("/auth/verify", { state: { email: trimmed, flow: "signup" } });
    } catch (e) {
      if (!isConnectionPurgedError(e)) setMessage(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      className="auth-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <h1>Early to the party, are you?</h1>
      <p>Why not introduce yourself a little?</p>
      <GoogleButton mode="signup" onMessage={setMessage} />
      <div className="auth-divider">or</div>
      <label>
        Email
        <input type="email" placeholder="you@example.com" value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="email" />
      </label>
      <label>
        Password
        <input type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="new-password" />
      </label>
      <label>
        Confirm Password
        <input type="password" placeholder="Confirm password" value={confirm} onChange={(e) => setConfirm(e.target.value)} autoComplete="new-password" />
      </label>
      <CaptchaWidget captcha={captcha} />
      <Message text={message} />
      <button type="submit" disabled={busy || (captcha.configured && !captcha.ready)}>
        Create account
      </button>
      <p>
        Already have an account? <Link to="/auth/signin">Sign in</Link>
      </p>
      <p className="legal">
        By signing up, you agree to our <LegalLink url={uiSettings.termsUrl} label="Terms of Service" /> and{" "}
        <LegalLink url={uiSettings.privacyUrl} label="Privacy Policy" />.
      </p>
    </form>
  );
}

function useCountdown(): [number, (s: number) => void] {
  const [left, setLeft] = useState(0);
  useEffect(() => {
    if (left <= 0) return;
    const t = setTimeout(() => setLeft((n) => Math.max(0, n - 1)), 1000);
    return () => clearTimeout(t);
  }, [left]);
  return [left, setLeft];
}

export function VerifyPage() {
  const location = useLocation();
  const navigate = useNavigate();
  const state = (location.state ?? {}) as VerifyState;
  const captcha = useCaptcha();
  const [digits, setDigits] = useState<string[]>(Array(6).fill(""));
  const [message, setMessage] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [sending, setSending] = useState(false);
  const [left, setLeft] = useCountdown();
  if (!state.email) return <Navigate to="/auth/signin" replace />;
  const email = state.email;
  const flow = state.flow === "recovery" ? "recovery" : "signup";
  const code = digits.join("").replace(/\s+/g, "");
  const complete = /^\d{6}$/.test(code);

  const verify = async () => {
    setMessage(null);
    setInfo(null);
    if (!complete) return setMessage("Please enter the full 6-digit code.");
    if (captcha.configured && !captcha.token) return setMessage("Please complete the captcha challenge.");
    setBusy(true);
    if (flow === "recovery") setRecoveryPending(true);
    try {
      const { error } = await backendClient.auth.verifyOtp({
        email,
        token: code,
        type: flow === "recovery" ? "recovery" : "signup",
        options: { captchaToken: captcha.token ?? undefined },
      });
      captcha.reset();
      if (error) {
        setRecoveryPending(false);
        if (!isConnectionPurgedError(error)) setMessage(error.message);
        return;
      }
      if (flow === "recovery") navigate("/auth/change-password", { replace: true, state: { verified: true } });
      else navigate("/", { replace: true });
    } catch (e) {
      setRecoveryPending(false);
      if (!isConnectionPurgedError(e)) setMessage(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  const resend = async () => {
    if (left > 0 || sending) return;
    setMessage(null);
    setInfo(null);
    if (captcha.configured && !captcha.token) return setMessage("Please complete the captcha challenge to resend.");
    setSending(true);
    try {
      const options = { captchaToken: captcha.token ?? undefined };
      const { error } =
        flow === "recovery"
          ? await backendClient.auth.resetPasswordForEmail(email, options)
          : await backendClient.auth.resend({ email, type: "signup", options });
      captcha.reset();
      if (error) {
        if (!isConnectionPurgedError(error)) setMessage(error.message);
        return;
      }
      setInfo("A new code has been sent.");
      setLeft(60);
    } catch (e) {
      if (!isConnectionPurgedError(e)) setMessage(e instanceof Error ? e.message : String(e));
    } finally {
      setSending(false);
    }
  };

  return (
    <form
      className="auth-form"
      onSubmit={(e) => {
        e.preventDefault();
        void verify();
      }}
    >
      <Link to={flow === "recovery" ? "/auth/forgot-password" : "/auth/signup"} state={{ email }}>
        ← Back
      </Link>
      <h1>Check your email</h1>
      <p>
        We sent a 6-digit code to <strong>{email}</strong>. Enter it below.
      </p>
      <CodeInput value={digits} onChange={setDigits} />
      <CaptchaWidget captcha={captcha} />
      <Message text={message} />
      <Message text={info} kind="info" />
      <button type="submit" disabled={busy || !complete || (captcha.configured && !captcha.ready)}>
        Verify code
      </button>
      <p>
        Didn't get it?{" "}
        <button type="button" className="link-button" onClick={resend} disabled={left > 0 || sending}>
          {left > 0 ? `Resend in ${left}s` : sending ? "Sending…" : "Resend code"}
        </button>
      </p>
    </form>
  );
}

export function ForgotPasswordPage() {
  const location = useLocation();
  const navigate = useNavigate();
  const captcha = useCaptcha();
  const [email, setEmail] = useState(((location.state ?? {}) as VerifyState).email ?? "");
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async () => {
    setMessage(null);
    const trimmed = email.trim();
    if (!trimmed) return setMessage("Please enter your email address.");
    if (captcha.configured && !captcha.token) return setMessage("Please complete the captcha challenge.");
    setBusy(true);
    try {
      const check = await checkAuthEmail(trimmed, "reset");
      if (check === "network") {
        captcha.reset();
        return setMessage("Could not verify that email. Check your connection and try again.");
      }
      if (check !== null) {
        captcha.reset();
        return setMessage(check || "No Talvenor account exists for this email. Please check what you entered.");
      }
      const { error } = await backendClient.auth.resetPasswordForEmail(trimmed, { captchaToken: captcha.token ?? undefined });
      if (error) {
        captcha.reset();
        if (!isConnectionPurgedError(error)) setMessage(error.message);
        return;
      }
      navigate("/auth/verify", { state: { email: trimmed, flow: "recovery" } });
    } catch (e) {
      if (!isConnectionPurgedError(e)) setMessage(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      className="auth-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <Link to="/auth/signin">← Back to Sign in</Link>
      <h1>Reset your password</h1>
      <p>Enter the email address linked to your Talvenor account and we'll send you a one-time code.</p>
      <label>
        Email
        <input type="email" placeholder="you@example.com" value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="email" />
      </label>
      <CaptchaWidget captcha={captcha} />
      <Message text={message} />
      <button type="submit" disabled={busy || (captcha.configured && !captcha.ready)}>
        Send reset code
      </button>
    </form>
  );
}

export function passwordProblem(password: string, confirm: string): string | null {
  if (!password) return "Password is required.";
  if (password.length < 8) return "Password must be at least 8 characters.";
  if (password !== confirm) return "Passwords do not match.";
  return null;
}

export function NewPasswordPage() {
  const location = useLocation();
  const navigate = useNavigate();
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (!((location.state ?? {}) as { verified?: boolean }).verified) return <Navigate to="/auth/signin" replace />;

  const submit = async () => {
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
      setRecoveryPending(false);
      navigate("/", { replace: true });
    } catch (e) {
      if (!isConnectionPurgedError(e)) setMessage(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      className="auth-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <h1>Set a new password</h1>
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
  );
}
