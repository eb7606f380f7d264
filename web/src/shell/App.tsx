import { Component, Suspense, lazy, useEffect, useMemo, useRef, useState, type ErrorInfo, type ReactNode } from "react";
import { HashRouter, Navigate, Route, Routes, useLocation, useNavigate } from "react-router-dom";
import { invoke, isDesktopShell, isOverlayWindow, listen } from "../native/bridge";
import { AuthProvider, useAuth } from "../auth/AuthProvider";
import { startNativeFeatures, getActiveUserId } from "../auth/session";
import { AuthLayout, ForgotPasswordPage, NewPasswordPage, SignInPage, SignUpPage, VerifyPage } from "../auth/pages";
import { completeGoogleRedirect, reportGoogleSignInFailure } from "../auth/google";
import { ConnectivityProvider, useConnectivity } from "./connectivity";
import { useRecoveryPending } from "../auth/recovery";
import { whenServerStatusKnown } from "../backend/client";
import { ServerStatusWatcher } from "../backend/ServerStatusWatcher";
import { PostUpdateGate } from "../updates/PostUpdateGate";
import { ServerDownNotices } from "../updates/ServerDownNotices";
import { UpdateGate } from "../updates/UpdateGate";
import { UpdateWatchers } from "../updates/UpdateWatchers";
import { hideSplash, revealAppShell } from "./splash";
import { TutorialChecks } from "./tutorialChecks";
// Settings area, settings provider and cloud sync.
import { SettingsProvider, useSettings } from "../settings/SettingsProvider";
import { GeneralSettingsPage, IntelligenceSettingsPage, SettingsLayout } from "../settings/pages";
import { SyncBridge, type SyncStores } from "../sync/SyncBridge";
import { MetricsBridge, MetricsProvider, useMetrics } from "../tools/MetricsProvider";
import { QuorProvider, useQuor } from "../tools/QuorProvider";
import { TimerProvider, useTimers } from "../tools/TimerProvider";
import { metricsTimings, syncServerClock } from "../tools/metrics";
import { FeedbackWidget } from "../tools/feedback/FeedbackWidget";
import { FullScreenHandler, ScaledStage, StageLayoutProvider } from "./stage";
import { EditContextMenu } from "./editMenu";
import { Tutorial } from "../tutorial/Tutorial";
import { Button, Dialog } from "../ui";
import { NoConnectionGate, Spinner } from "./NoConnectionGate";
import "./shell.css";

const TRANSITION_MS = 420;

class BootErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("[boot] startup failed", error, info.componentStack);
    document.documentElement.classList.remove("tutorial-active");
    revealAppShell();
  }
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div role="alert" className="status-screen boot-failure">
        <div className="status-card ui-card">
          <h1>Talvenor couldn’t finish starting</h1>
          <p>Your saved data has not been cleared. Please reload the app.</p>
          <Button variant="primary" onClick={() => window.location.reload()}>
            Reload Talvenor
          </Button>
        </div>
      </div>
    );
  }
}

class ShellErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("[boot] main shell crashed", error, info.componentStack);
    document.documentElement.classList.remove("tutorial-active", "tutorial-pending");
    revealAppShell();
  }
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="status-screen">
        <p role="alert" className="status-card ui-card">
          The window failed to draw. Voice still works — restart Talvenor to reload the UI.
        </p>
      </div>
    );
  }
}

/**
 * Shows the recovery notice when the web view no longer shows our page: the app root is gone or
 * empty (a load failure replaced the document). Page text is not judged, so a user's own words
 * never trigger it.
 */
function WebviewErrorWatcher() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (!isDesktopShell()) return;
    // Watched through changes of the document's body and of the root, not by polling: an idle page wakes nothing.
    let watched: HTMLElement | null = null;
    const check = () => {
      const root = document.getElementById("root");
      if (!root || root.childElementCount === 0) setShown(true);
      if (root !== watched) {
        watched = root;
        if (root) observer.observe(root, { childList: true });
      }
    };
    const observer = new MutationObserver(check);
    observer.observe(document.body, { childList: true });
    check();
    return () => observer.disconnect();
  }, []);
  return (
    <Dialog
      open={shown}
      onClose={() => {}}
      dismissible={false}
      showClose={false}
      title="Couldn't load this page"
      className="webview-error"
      actions={
        <Button
          variant="primary"
          onClick={async () => {
            setShown(false);
            await invoke("recover_main_webview").catch((e) => console.error("[OAuth] recover_main_webview failed:", e));
            window.location.replace(`${window.location.origin}/#/auth/signin`);
          }}
        >
          Return to sign in
        </Button>
      }
    >
      <p>The app lost its connection to the local page. This can happen after Google sign-in hands control back to Talvenor.</p>
    </Dialog>
  );
}

function LoginNavigationListener() {
  const navigate = useNavigate();
  useEffect(() => {
    const go = () => navigate("/auth/signin", { replace: true });
    window.addEventListener("quor-navigate-login", go);
    return () => window.removeEventListener("quor-navigate-login", go);
  }, [navigate]);
  return null;
}

function DeepLinkAuthHandler() {
  const navigate = useNavigate();
  const busy = useRef(false);
  useEffect(() => {
    const onComplete = () => navigate("/", { replace: true });
    window.addEventListener("talvenor-oauth-complete", onComplete);
    if (!isDesktopShell()) return () => window.removeEventListener("talvenor-oauth-complete", onComplete);
    const handle = async (urls: unknown) => {
      if (busy.current || !Array.isArray(urls)) return;
      const link = urls.find((u) => typeof u === "string" && (u.includes("auth/callback") || u.includes("code=") || u.includes("error="))) as string | undefined;
      if (!link) return;
      busy.current = true;
      try {
        const failure = await completeGoogleRedirect(link, null);
        if (failure) console.error("[OAuth] deep-link exchange failed:", failure);
        await invoke("focus_main_window").catch(() => {});
        await invoke("recover_main_webview").catch((e) => console.error("[OAuth] recover_main_webview failed:", e));
        if (failure) {
          reportGoogleSignInFailure(failure || "Google sign-in failed.");
          navigate("/auth/signin", { replace: true });
        } else {
          window.dispatchEvent(new Event("talvenor-oauth-complete"));
          navigate("/", { replace: true });
        }
      } finally {
        busy.current = false;
      }
    };
    let stop: () => void = () => {};
    try {
      invoke<string[] | null>("plugin:deep-link|get_current").then(handle, () => {});
      const a = listen<{ urls: string[] }>("talvenor-deep-link", (e) => void handle(e.payload?.urls));
      const b = listen<string[]>("deep-link://new-url", (e) => void handle(e.payload));
      stop = () => {
        a();
        b();
      };
    } catch (e) {
      console.error("[OAuth] deep-link listener failed to start:", e);
    }
    return () => {
      stop();
      window.removeEventListener("talvenor-oauth-complete", onComplete);
    };
  }, [navigate]);
  return null;
}

function NativeFeatureStarter() {
  const { session, loading } = useAuth();
  const uid = session?.user?.id;
  useEffect(() => {
    if (loading || !uid || getActiveUserId() !== uid) return;
    void startNativeFeatures(uid);
  }, [loading, uid]);
  return null;
}

function AuthRoutes({ location }: { location?: ReturnType<typeof useLocation> }) {
  return (
    <Routes location={location}>
      <Route path="/auth" element={<AuthLayout />}>
        <Route path="signin" element={<SignInPage />} />
        <Route path="signup" element={<SignUpPage />} />
        <Route path="verify" element={<VerifyPage />} />
        <Route path="forgot-password" element={<ForgotPasswordPage />} />
        <Route path="change-password" element={<NewPasswordPage />} />
      </Route>
      <Route path="*" element={<Navigate to="/auth/signin" replace />} />
    </Routes>
  );
}

type PageName = "HomePage" | "DictionaryPage" | "RemindersPage" | "ScratchpadPage" | "TimerPage" | "StopwatchPage" | "StatsPage" | "FeedbackSettingsPage";
/** A page of the pages module, loaded when first shown. */
const lazyPage = (name: PageName) => lazy(() => import("./pages").then((m) => ({ default: m[name] })));
const HomePage = lazyPage("HomePage");
const DictionaryPage = lazyPage("DictionaryPage");
const RemindersPage = lazyPage("RemindersPage");
const ScratchpadPage = lazyPage("ScratchpadPage");
const TimerPage = lazyPage("TimerPage");
const StopwatchPage = lazyPage("StopwatchPage");
const StatsPage = lazyPage("StatsPage");
const FeedbackSettingsPage = lazyPage("FeedbackSettingsPage");

/** Fetches every page module ahead of use. */
function prefetchPages() {
  void import("./pages").catch(() => {});
}

const staged = (page: ReactNode) => <ScaledStage>{page}</ScaledStage>;

/** How long the application stays invisible while the settings load; then it shows regardless. */
export const settingsWaitMs = 4000;

function AppShell() {
  const { loaded: settingsLoaded } = useSettings();
  const [waitedOut, setWaitedOut] = useState(false);
  useEffect(() => {
    if (!isOverlayWindow()) prefetchPages();
  }, []);
  useEffect(() => {
    void syncServerClock();
    const t = setInterval(() => void syncServerClock(), metricsTimings.serverClockMs);
    return () => clearInterval(t);
  }, []);
  useEffect(() => {
    if (settingsLoaded) return;
    const t = setTimeout(() => {
      console.error("[boot] settings still loading; showing the application");
      setWaitedOut(true);
    }, settingsWaitMs);
    return () => clearTimeout(t);
  }, [settingsLoaded]);
  // A settings load that never finishes must not leave the window blank.
  const loaded = settingsLoaded || waitedOut;
  return (
    <StageLayoutProvider>
      <FullScreenHandler />
      <TutorialChecks />
      <Tutorial />
      <div className={`app-root-wrapper is-normal${settingsLoaded ? "" : " is-loading-settings"}`} style={loaded ? undefined : { visibility: "hidden" }}>
        <MetricsBridge />
        <FeedbackWidget />
        <EditContextMenu />
        <Suspense fallback={<Spinner />}>
          <Routes>
            <Route path="/" element={staged(<HomePage />)} />
            <Route path="/dictionary" element={staged(<DictionaryPage />)} />
            <Route path="/reminders" element={staged(<RemindersPage />)} />
            <Route path="/scratchpad" element={staged(<ScratchpadPage />)} />
            <Route path="/timer" element={staged(<TimerPage />)} />
            <Route path="/stopwatch" element={staged(<StopwatchPage />)} />
            <Route path="/stats" element={staged(<StatsPage />)} />
            <Route path="/settings" element={staged(<SettingsLayout />)}>
              <Route index element={<Navigate to="/settings/general" replace />} />
              <Route path="general" element={<GeneralSettingsPage />} />
              <Route path="intelligence" element={<IntelligenceSettingsPage />} />
              <Route path="feedback" element={<FeedbackSettingsPage />} />
            </Route>
            <Route path="*" element={<Navigate to="/" replace />} />
          </Routes>
        </Suspense>
      </div>
    </StageLayoutProvider>
  );
}

type Phase = "auth" | "to-app" | "app" | "to-auth";

function SessionTransition() {
  const { session } = useAuth();
  const location = useLocation();
  const navigate = useNavigate();
  // While a password recovery waits for its new password, the sign-in layer stays.
  const recovering = useRecoveryPending();
  const has = Boolean(session) && !recovering;
  const [phase, setPhase] = useState<Phase>(has ? "app" : "auth");
  const fading = useRef<ReturnType<typeof useLocation> | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    if (has && (phase === "auth" || phase === "to-auth")) {
      fading.current = location;
      setPhase("to-app");
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => {
        setPhase("app");
        navigate("/", { replace: true });
      }, TRANSITION_MS);
    } else if (!has && (phase === "app" || phase === "to-app")) {
      fading.current = location.pathname.startsWith("/auth") ? { ...location, pathname: "/", key: "session-home" } : location;
      setPhase("to-auth");
      navigate("/auth/signin", { replace: true });
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setPhase("auth"), TRANSITION_MS);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [has]);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  useEffect(() => {
    if (has && phase === "app" && location.pathname.startsWith("/auth")) navigate("/", { replace: true });
  }, [has, phase, location.pathname, navigate]);
  const authShown = phase !== "app";
  const authIn = phase === "auth" || phase === "to-auth";
  const appShown = phase !== "auth";
  const appIn = phase === "app" || phase === "to-app";
  return (
    <>
      {authShown && (
        <div className={`layer auth-layer ${authIn ? "is-in" : "is-out"}`} aria-hidden={!authIn}>
          <AuthRoutes location={phase === "to-app" && fading.current ? fading.current : undefined} />
        </div>
      )}
      {appShown && (
        <div className={`layer app-layer ${appIn ? "is-in" : "is-out"}`} aria-hidden={!appIn}>
          {phase === "to-auth" && fading.current ? (
            <Routes location={fading.current}>
              <Route path="*" element={<AppShell />} />
            </Routes>
          ) : (
            <AppShell />
          )}
        </div>
      )}
    </>
  );
}

function SessionRoot() {
  const { loading, session } = useAuth();
  useEffect(() => {
    // Nothing keeps the splash for long: 10 s while the session loads, 4.5 s once it has.
    const t = setTimeout(() => {
      if (document.documentElement.classList.contains("tutorial-active")) hideSplash();
      else revealAppShell();
    }, loading ? 10000 : 4500);
    return () => clearTimeout(t);
  }, [loading]);
  useEffect(() => {
    // Signed out, the sign-in pages show at once; signed in, the settings and the walkthrough decide.
    if (!loading && !session) {
      document.documentElement.classList.remove("tutorial-active");
      revealAppShell();
    }
  }, [loading, session]);
  if (loading) return <Spinner />;
  return (
    <NoConnectionGate>
      <LoginNavigationListener />
      <DeepLinkAuthHandler />
      <ShellErrorBoundary>
        <SessionTransition />
      </ShellErrorBoundary>
    </NoConnectionGate>
  );
}

function SyncBridgeMount({ userId }: { userId: string | null }) {
  const { online } = useConnectivity();
  const quor = useQuor();
  const { timers, stopwatch, hydrateTimersState } = useTimers();
  const { metrics, hydrateMetrics, syncTodayVoiceStats } = useMetrics();
  const bucket = quor.saveableBucket;
  const stores = useMemo<SyncStores>(
    () => ({
      data: {
        ...bucket,
        todayPrompts: bucket.todayPrompts as unknown as NonNullable<SyncStores["data"]>["todayPrompts"],
        timersState: { timers, stopwatch },
        metrics,
      },
      hydrateQuorState: quor.hydrateQuorState,
      hydrateTimersState,
      hydrateMetrics: (m, prompts) => hydrateMetrics(m, prompts),
      syncTodayVoiceStats,
    }),
    [bucket, timers, stopwatch, metrics, quor.hydrateQuorState, hydrateTimersState, hydrateMetrics, syncTodayVoiceStats],
  );
  return <SyncBridge userId={userId} online={online} stores={stores} />;
}

/** Every provider of one signed-in user; the tree is built anew when the user changes. */
function UserProviders({ userId, children }: { userId: string | null; children: ReactNode }) {
  const { loading } = useAuth();
  return (
    <MetricsProvider>
      <QuorProvider userId={userId} sessionLoading={loading}>
        <SettingsProvider userId={userId}>
          <TimerProvider userId={userId}>
            <ConnectivityProvider>{children}</ConnectivityProvider>
          </TimerProvider>
        </SettingsProvider>
      </QuorProvider>
    </MetricsProvider>
  );
}

function PerUserTree() {
  const { user } = useAuth();
  const userId = user?.id ?? null;
  return (
    <UserProviders key={userId ?? "signed-out"} userId={userId}>
      <NativeFeatureStarter />
      <SyncBridgeMount userId={userId} />
      <PostUpdateGate>
        <SessionRoot />
      </PostUpdateGate>
    </UserProviders>
  );
}

export function App() {
  useEffect(() => {
    void whenServerStatusKnown();
  }, []);
  return (
    <BootErrorBoundary>
      <HashRouter>
        <WebviewErrorWatcher />
        <ServerStatusWatcher />
        <ServerDownNotices />
        <UpdateGate>
          <UpdateWatchers />
          <AuthProvider>
            <PerUserTree />
          </AuthProvider>
        </UpdateGate>
      </HashRouter>
    </BootErrorBoundary>
  );
}
