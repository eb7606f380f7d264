import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { Session, User } from "@supabase/supabase-js";
import { invoke, isOverlayWindow, listen, emit } from "../native/bridge";
import { backendClient } from "../backend/client";
import { markAppReadyForUpdates } from "../backend/serverStatus";
import {
  VERIFY_FAILED_KEY,
  VERIFY_FAILED_TEXT,
  backendSignOutGlobal,
  forceSignOut,
  SIGN_OUT_PARTIAL_KEY,
  SIGN_OUT_PARTIAL_TEXT,
  getActiveUserId,
  isSessionUsable,
  isSessionValid,
  mirrorAuthToNative,
  profileExists,
  readStoredSession,
  refreshSessionWithRetry,
  removeStoredSessionKeys,
  sessionWatchdog,
  setActiveUser,
  syncNativeToken,
  timings,
  verifyProfileExists,
} from "./session";

export interface AuthValue {
  session: Session | null;
  user: User | null;
  loading: boolean;
  signOut: () => Promise<void>;
  forceLogout: (reason?: string) => Promise<void>;
}

const AuthContext = createContext<AuthValue | null>(null);

export function useAuth(): AuthValue {
  const v = useContext(AuthContext);
  if (!v) throw new Error("useAuth must be used within AuthProvider");
  return v;
}

const online = () => typeof navigator === "undefined" || navigator.onLine !== false;

export function AuthProvider({ children }: { children: ReactNode }) {
  const overlay = isOverlayWindow();
  const storedRef = useRef<Session | null>(readStoredSession());
  const [session, setSession] = useState<Session | null>(storedRef.current);
  const [loading, setLoading] = useState(!overlay);
  const settled = useRef(false);
  const sessionRef = useRef<Session | null>(session);
  sessionRef.current = session;

  const clearLocal = useCallback(async () => {
    setSession(null);
    setLoading(false);
    setActiveUser(null);
    removeStoredSessionKeys();
    await mirrorAuthToNative(false, "");
  }, []);

  // Sign-out: the backend's global sign-out first (while the session still exists), then the
  // local session, then the sign-in page.
  const signOut = useCallback(async () => {
    if (overlay) return;
    await invoke("clear_all_voice_hotkeys").catch(() => {});
    const everywhere = await backendSignOutGlobal();
    await clearLocal();
    // The dialog promised every device: when the backend did not confirm it, the user is told so.
    if (!everywhere) {
      try {
        sessionStorage.setItem(SIGN_OUT_PARTIAL_KEY, SIGN_OUT_PARTIAL_TEXT);
      } catch {
        /* no storage: nothing more to do */
      }
    }
    window.dispatchEvent(new Event("quor-navigate-login"));
  }, [overlay, clearLocal]);

  const forceLogout = useCallback(
    async (reason?: string) => {
      if (overlay) return;
      const user = sessionRef.current?.user?.id ?? null;
      if (await forceSignOut(user, reason, clearLocal)) window.dispatchEvent(new Event("quor-navigate-login"));
    },
    [overlay, clearLocal],
  );

  const forceLogoutRef = useRef(forceLogout);
  forceLogoutRef.current = forceLogout;

  // Profile check after a session was applied.
  const checkProfile = useCallback((userId: string, reason?: string) => {
    if (!online()) return;
    void verifyProfileExists(userId).then((v) => {
      if (v !== false || getActiveUserId() !== userId) return;
      if (!reason) {
        try {
          window.sessionStorage.setItem(VERIFY_FAILED_KEY, VERIFY_FAILED_TEXT);
        } catch {
          /* ignore */
        }
      }
      void forceLogoutRef.current(reason);
    });
  }, []);

  useEffect(() => {
    if (overlay) return;
    let alive = true;
    const stored = storedRef.current;
    if (stored) void mirrorAuthToNative(true, stored.access_token);

    const apply = (s: Session) => {
      setSession(s);
      setLoading(false);
      setActiveUser(s.user.id);
      void mirrorAuthToNative(true, s.access_token);
      checkProfile(s.user.id);
    };
    const clear = () => {
      setSession(null);
      setLoading(false);
      setActiveUser(null);
      void mirrorAuthToNative(false, "");
    };
    const settle = (candidate: Session | null) => {
      if (settled.current) return;
      settled.current = true;
      if (candidate && isSessionUsable(candidate)) {
        apply(candidate);
        if (!isSessionValid(candidate)) {
          void refreshSessionWithRetry().then((r) => {
            if (r && alive) apply(r);
          });
        }
      } else clear();
    };

    const { data } = backendClient.auth.onAuthStateChange((event, s) => {
      if (!alive) return;
      if (event === "INITIAL_SESSION") {
        settle(isSessionUsable(s) ? s : isSessionUsable(stored) ? stored : null);
        return;
      }
      if (!settled.current) return;
      if (!s) {
        clear();
        return;
      }
      if ((event === "SIGNED_IN" || event === "USER_UPDATED") && online()) {
        setTimeout(() => checkProfile(s.user.id, "profile_missing"), 0);
      }
      setSession(s);
      setLoading(false);
      setActiveUser(s.user.id);
      if (event === "TOKEN_REFRESHED") void syncNativeToken();
      else void mirrorAuthToNative(true, s.access_token);
    });
    const fallback = setTimeout(() => {
      if (settled.current) setLoading(false);
      else settle(isSessionUsable(stored) ? stored : null);
    }, timings.initialFallbackMs);

    // Token requests.
    const answer = async () => {
      const token = await syncNativeToken();
      emit("jwt-sync-complete", { token: token ?? "" }).catch(() => {});
    };
    void syncNativeToken();
    const onVisible = () => {
      if (document.visibilityState === "visible") void syncNativeToken();
    };
    const onSchedule = () => void syncNativeToken();
    document.addEventListener("visibilitychange", onVisible);
    window.addEventListener("quor-schedule-rust-jwt-sync", onSchedule);
    const unlisten = listen("request-jwt-sync", () => void answer());
    return () => {
      alive = false;
      data.subscription.unsubscribe();
      clearTimeout(fallback);
      document.removeEventListener("visibilitychange", onVisible);
      window.removeEventListener("quor-schedule-rust-jwt-sync", onSchedule);
      unlisten();
    };
  }, [overlay, checkProfile]);

  // Watchdog, once the session has loaded.
  useEffect(() => {
    if (overlay || loading) return;
    markAppReadyForUpdates();
    const run = () =>
      void sessionWatchdog((reason) => {
        if (reason === "session_error" || reason === "malformed_token") void forceLogoutRef.current();
      });
    run();
    const timer = setInterval(run, timings.watchdogMs);
    const onVisible = () => document.visibilityState === "visible" && run();
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [overlay, loading]);

  // While signed in: the periodic profile check and the profile channel.
  const userId = session?.user?.id ?? null;
  useEffect(() => {
    if (overlay || !userId) return;
    const timer = setInterval(() => {
      if (!online()) return;
      void profileExists(userId).then((v) => {
        if (v === false && getActiveUserId() === userId) void forceLogoutRef.current("profile_missing");
      });
    }, timings.profileEveryMs);
    const channel = backendClient
      .channel(`user-profile-${userId}`)
      .on("postgres_changes", { event: "DELETE", schema: "public", table: "users", filter: `id=eq.${userId}` }, () => {
        if (getActiveUserId() === userId) void forceLogoutRef.current("account_deleted");
      })
      .subscribe();
    return () => {
      clearInterval(timer);
      void backendClient.removeChannel(channel);
    };
  }, [overlay, userId]);

  const value = useMemo<AuthValue>(
    () =>
      overlay
        ? { session, user: session?.user ?? null, loading: false, signOut: async () => {}, forceLogout: async () => {} }
        : { session, user: session?.user ?? null, loading, signOut, forceLogout },
    [overlay, session, loading, signOut, forceLogout],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
