// The sign-in pages' gate while signed out: without a usable stored session and without local data, the
// program needs a connection before it can show anything of use.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { invoke, isDesktopShell } from "../native/bridge";
import { useAuth } from "../auth/AuthProvider";
import { readStoredSession } from "../auth/session";
import { Button, Spinner as UiSpinner } from "../ui";

export function Spinner() {
  return (
    <div role="status" aria-label="Loading" className="full-spinner" style={{ background: "#f7f7f7" }}>
      <UiSpinner size={20} />
    </div>
  );
}

export function NoConnectionGate({ children }: { children: ReactNode }) {
  const { session } = useAuth();
  const [state, setState] = useState<"checking" | "open" | "closed" | "rechecking">("checking");
  const runNo = useRef(0);
  const check = async (again: boolean) => {
    const mine = ++runNo.current;
    setState(again ? "rechecking" : "checking");
    if (readStoredSession() || (await invoke<boolean>("has_local_data").catch(() => false)) === true) {
      if (mine === runNo.current) setState("open");
      return;
    }
    for (let i = 0; i < 8; i++) {
      // A probe that fails counts as offline.
      const ok = await invoke<boolean>("network_online").catch(() => false);
      if (mine !== runNo.current) return;
      if (ok === true || (!isDesktopShell() && navigator.onLine !== false)) return setState("open");
      if (i < 7) await new Promise((r) => setTimeout(r, 2500));
    }
    if (mine === runNo.current) setState("closed");
  };
  useEffect(() => {
    if (session) return;
    void check(false);
    const onOnline = () => void check(true);
    window.addEventListener("online", onOnline);
    return () => window.removeEventListener("online", onOnline);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session]);
  if (session || state === "open") return <>{children}</>;
  if (state === "checking") return <Spinner />;
  return (
    <div className="status-screen no-connection">
      <div className="status-card ui-card">
      <h1>No connection, no local data</h1>
      <p>
        We could not load your data as you don't have an internet connection. There is also no locally paged data on this device for us to fall back to. If you just restarted your PC, Wi‑Fi may still be connecting — try again in a moment.
      </p>
      <Button variant="primary" busy={state === "rechecking"} onClick={() => void check(true)}>
        {state === "rechecking" ? "Checking connection…" : "Try again"}
      </Button>
      </div>
    </div>
  );
}
