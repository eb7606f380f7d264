// The page's idea of "online": a probe through the native side, a failure observer that turns
// answers into a verdict, and the request wrapper's online switch.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { invoke } from "../native/bridge";
import { setNetworkOnline } from "../backend/backendFetch";
import { runUpdateCheckOnReconnect } from "../backend/serverStatus";

export const connectivityTimings = { failWindowMs: 2000, retryMs: 500, everyMs: 2500, minFailures: 2 };

export type Verdict = "online" | "offline" | "undecided";

/** Turns probe answers into a verdict: offline after 2 failures spread over at least 2 s. */
export class FailureObserver {
  failedSince: number | null = null;
  failures = 0;
  success(): Verdict {
    this.failedSince = null;
    this.failures = 0;
    return "online";
  }
  failure(at: number): Verdict {
    if (this.failedSince === null) this.failedSince = at;
    this.failures++;
    return this.failures >= connectivityTimings.minFailures && at - this.failedSince >= connectivityTimings.failWindowMs ? "offline" : "undecided";
  }
}

const browserOnline = () => typeof navigator === "undefined" || navigator.onLine !== false;

async function probe(): Promise<boolean> {
  if (!browserOnline()) return false;
  try {
    return (await invoke<boolean>("network_online")) === true;
  } catch {
    return browserOnline();
  }
}

interface ConnectivityValue {
  online: boolean;
  recheck: () => void;
}
const Ctx = createContext<ConnectivityValue | null>(null);

export function useConnectivity(): ConnectivityValue {
  const v = useContext(Ctx);
  if (!v) throw new Error("useConnectivity must be used within ConnectivityProvider");
  return v;
}

export function ConnectivityProvider({ children }: { children: ReactNode }) {
  const [online, setOnline] = useState(() => !(typeof navigator !== "undefined" && navigator.onLine === false));
  const mounted = useRef(true);
  const inFlight = useRef(false);
  const run = useRef(0);
  const observer = useRef(new FailureObserver());
  const retry = useRef<ReturnType<typeof setTimeout> | null>(null);
  const last = useRef<Verdict>("online");

  const check = useCallback(() => {
    if (!mounted.current) return;
    if (browserOnline() && inFlight.current) return;
    const myRun = run.current;
    const startedAt = Date.now();
    inFlight.current = true;
    void probe().then((ok) => {
      if (myRun !== run.current || !mounted.current) return;
      inFlight.current = false;
      const verdict = ok && browserOnline() ? observer.current.success() : observer.current.failure(startedAt);
      if (verdict === "undecided") {
        if (!retry.current) {
          retry.current = setTimeout(() => {
            retry.current = null;
            check();
          }, connectivityTimings.retryMs);
        }
        return;
      }
      setNetworkOnline(verdict === "online");
      if (verdict === "online" && last.current === "offline") runUpdateCheckOnReconnect();
      last.current = verdict;
      setOnline(verdict === "online");
    });
  }, []);

  useEffect(() => {
    mounted.current = true;
    check();
    const timer = setInterval(check, connectivityTimings.everyMs);
    const onVisible = () => document.visibilityState === "visible" && check();
    const onBrowser = () => {
      run.current++;
      inFlight.current = false;
      if (browserOnline()) observer.current.success();
      check();
    };
    document.addEventListener("visibilitychange", onVisible);
    window.addEventListener("focus", check);
    window.addEventListener("online", onBrowser);
    window.addEventListener("offline", onBrowser);
    return () => {
      mounted.current = false;
      clearInterval(timer);
      if (retry.current) clearTimeout(retry.current);
      document.removeEventListener("visibilitychange", onVisible);
      window.removeEventListener("focus", check);
      window.removeEventListener("online", onBrowser);
      window.removeEventListener("offline", onBrowser);
    };
  }, [check]);

  return <Ctx.Provider value={{ online, recheck: check }}>{children}</Ctx.Provider>;
}
