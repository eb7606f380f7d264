// Near the root of the main window: starts the update controller and covers the window with the update
// screen while the update flow blocks it.
import { useEffect, useRef, useState, type ReactNode } from "react";

import { UpdateBlockingScreen } from "./UpdateBlockingScreen";
import type { UpdatePhase, UpdateProgress } from "./startupUpdateController";

export function UpdateGate({ children }: { children: ReactNode }) {
  const [blocking, setBlocking] = useState(false);
  const [phase, setPhase] = useState<UpdatePhase>("checking");
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [eta, setEta] = useState<number | null>(null);
  const anchor = useRef<{ secs: number; at: number } | null>(null);

  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    void import("./startupUpdateController").then((c) => {
      if (gone) return;
      void c.ensureStartupUpdateBootstrap();
      stop = c.subscribeStartupUpdate({
        onBlocking: setBlocking,
        onPhase: (p, version) => {
          setPhase(p);
          if ((p === "preparing" || p === "downloading") && version)
            setProgress((prev) => ({ percent: prev?.percent ?? 0, etaSecs: prev?.etaSecs ?? null, version }));
          if (p === "installing" && version) {
            setProgress({ percent: 100, etaSecs: 0, version });
            setEta(0);
          }
        },
        onProgress: (pr) => {
          setProgress(pr);
          if (pr.etaSecs != null && pr.etaSecs > 0) {
            anchor.current = { secs: pr.etaSecs, at: Date.now() };
            setEta(pr.etaSecs);
          }
        },
      });
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  useEffect(() => {
    if (phase !== "downloading" || eta == null) return;
    const id = setInterval(() => {
      const a = anchor.current;
      if (!a) return;
      setEta(Math.max(0, Math.round(a.secs - (Date.now() - a.at) / 1000)));
    }, 1000);
    return () => clearInterval(id);
  }, [phase, eta == null]);

  return (
    <>
      <div {...(blocking ? ({ inert: "", "aria-hidden": true } as Record<string, unknown>) : {})} style={{ display: "contents" }}>
        {children}
      </div>
      {blocking && <UpdateBlockingScreen phase={phase} progress={progress} etaSecs={eta} />}
    </>
  );
}
