// The sign-in pages: sign in, sign up, e-mail code, password reset, new password.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Link, Navigate, Outlet, useLocation, useNavigate } from "react-router-dom";
import { invoke, isDesktopShell } from "../native/bridge";
import { backendClient } from "../backend/client";
import { uiSettings } from "../backend/config";
import { isConnectionPurgedError } from "../backend/backendFetch";
import { CaptchaWidget, useCaptcha } from "./captcha";
import { Button, CodeEntry, FormMessage, TextField } from "../ui";
import { Showcase } from "./Showcase";
import "./auth.css";
import { checkAuthEmail, ERROR_KEY, startGoogleSignIn, type OAuthMode } from "./google";
import { SIGN_OUT_PARTIAL_KEY, VERIFY_FAILED_KEY } from "./session";
import { setRecoveryPending } from "./recovery";

type VerifyState = { email?: string; flow?: "signup" | "recovery" };

/** The form's message line: reserved even when empty, so the buttons under it never move. */
function Message({ text, info }: { text: string | null; info?: string | null }) {
  if (!text && info) return <FormMessage tone="success">{info}</FormMessage>;
  return <FormMessage>{text}</FormMessage>;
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
    <div className="auth-card ui-card" ref={card} style={{ transform: `scale(${scale})`, transformOrigin: "center" }}>
      {children}
    </div>
  );
}

export function AuthLayout() {
  return (
    <div className="auth-layout">
      <Showcase />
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
    <Button variant="secondary" block className="google-button" onClick={press} busy={busy}>
      {!busy && <GoogleMark />}
      {mode === "signin" ? "Continue with Google" : "Sign up with Google"}
    </Button>
  );
}

function GoogleMark() {
  return (
    <svg width="18" height="18" viewBox="0 0 48 48" aria-hidden="true" focusable="false">
      <path fill="#EA4335" d="M24 9.5c3.5 0 6.6 1.2 9.1 3.6l6.8-6.8C35.8 2.4 30.3 0 24 0 14.6 0 6.6 5.4 2.7 13.3l7.9 6.1C12.5 13.6 17.8 9.5 24 9.5z" />
      <path fill="#4285F4" d="M46.5 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.7c-.6 3-2.3 5.5-4.8 7.2l7.7 6c4.5-4.2 6.9-10.3 6.9-17.7z" />
      <path fill="#FBBC05" d="M10.6 28.6A14.5 14.5 0 0 1 9.5 24c0-1.6.3-3.2.8-4.6l-7.9-6.1A24 24 0 0 0 0 24c0 3.9.9 7.5 2.7 10.7l7.9-6.1z" />
      <path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.7-6c-2.2 1.5-5 2.3-8.2 2.3-6.2 0-11.5-4.1-13.4-9.9l-7.9 6.1C6.6 42.6 14.6 48 24 48z" />
    </svg>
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
      <header className="auth-head">
        <h1>Had fun last time? Here's to once more!</h1>
        <p className="auth-lead">Sign in to your account</p>
      </header>
      <GoogleButton mode="signin" onMessage={setMessage} />
      <div className="auth-divider">
        <span>or</span>
      </div>
      <TextField label="Email" type="email" placeholder="you@example.com" value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="email" autoFocus noErrorLine />
      <TextField
        label="Password"
        type="password"
        value={password}
        onChange={(e) => setPassword(e.target.value)}
        autoComplete="current-password"
        noErrorLine
        labelAside={
          <Link className="auth-link auth-link-small" to="/auth/forgot-password" state={{ email: email.trim() }}>
            Forgot password?
          </Link>
        }
      />
      <CaptchaWidget captcha={captcha} />
      <Message text={message} />
      <Button type="submit" variant="primary" block busy={busy} disabled={captcha.configured && !captcha.ready}>
        Sign in
      </Button>
      <p className="auth-foot">
        Don't have an account?{" "}
        <Link className="auth-link" to="/auth/signup">
          Sign up
        </Link>
      </p>
    </form>
  );
}

function LegalLink({ url, label }: { url: string; label: string }) {
  if (!url) return <span>{label}</span>;
  return (
    <a
      className="auth-link"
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
      <header className="auth-head">
        <h1>Early to the party, are you?</h1>
        <p className="auth-lead">Why not introduce yourself a little?</p>
      </header>
      <GoogleButton mode="signup" onMessage={setMessage} />
      <div className="auth-divider">
        <span>or</span>
      </div>
      <TextField label="Email" type="email" placeholder="you@example.com" value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="email" autoFocus noErrorLine />
      <TextField label="Password" type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="new-password" help="At least 8 characters." noErrorLine />
      <TextField label="Confirm Password" type="password" placeholder="Confirm password" value={confirm} onChange={(e) => setConfirm(e.target.value)} autoComplete="new-password" noErrorLine />
      <CaptchaWidget captcha={captcha} />
      <Message text={message} />
      <Button type="submit" variant="primary" block busy={busy} disabled={captcha.configured && !captcha.ready}>
        Create account
      </Button>
      <p className="auth-foot">
        Already have an account?{" "}
        <Link className="auth-link" to="/auth/signin">
          Sign in
        </Link>
      </p>
      <p className="auth-legal">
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

  const verify = async (typed?: string) => {
    const code = typed ?? digits.join("").replace(/\s+/g, "");
    const complete = /^\d{6}$/.test(code);
    if (busy) return;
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
      <Link className="auth-back" to={flow === "recovery" ? "/auth/forgot-password" : "/auth/signup"} state={{ email }}>
        ← Back
      </Link>
      <header className="auth-head">
        <h1>Check your email</h1>
        <p className="auth-lead">
          We sent a 6-digit code to <strong>{email}</strong>. Enter it below.
        </p>
      </header>
      <CodeEntry
        value={digits}
        onChange={setDigits}
        invalid={Boolean(message)}
        // The sixth digit sends the code by itself, unless a captcha still has to be solved.
        onComplete={(typed) => {
          if (!captcha.configured || captcha.ready) void verify(typed);
        }}
      />
      <CaptchaWidget captcha={captcha} />
      <Message text={message} info={info} />
      <Button type="submit" variant="primary" block busy={busy} disabled={!complete || (captcha.configured && !captcha.ready)}>
        Verify code
      </Button>
      <p className="auth-foot">
        Didn't get it?{" "}
        <Button variant="link" onClick={resend} disabled={left > 0 || sending}>
          {left > 0 ? `Resend in ${left}s` : sending ? "Sending…" : "Resend code"}
        </Button>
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
      <Link className="auth-back" to="/auth/signin">
        ← Back to Sign in
      </Link>
      <header className="auth-head">
        <h1>Reset your password</h1>
        <p className="auth-lead">Enter the email address linked to your Talvenor account and we'll send you a one-time code.</p>
      </header>
      <TextField label="Email" type="email" placeholder="you@example.com" value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="email" autoFocus noErrorLine />
      <CaptchaWidget captcha={captcha} />
      <Message text={message} />
      <Button type="submit" variant="primary" block busy={busy} disabled={captcha.configured && !captcha.ready}>
        Send reset code
      </Button>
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
      <header className="auth-head">
        <h1>Set a new password</h1>
        <p className="auth-lead">Choose something strong — at least 8 characters.</p>
      </header>
      <TextField label="New Password" type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="new-password" autoFocus noErrorLine />
      <TextField label="Confirm Password" type="password" value={confirm} onChange={(e) => setConfirm(e.target.value)} autoComplete="new-password" noErrorLine />
      <Message text={message} />
      <Button type="submit" variant="primary" block busy={busy}>
        Update password
      </Button>
    </form>
  );
}
