// The screen that covers the main window while an update is prepared, downloaded and installed.
import { Spinner } from "../ui";
import type { UpdatePhase, UpdateProgress } from "./startupUpdateController";

/** The remaining-time line of the download view. */
export function formatEtaText(e: number | null | undefined): string {
  if (e == null || !Number.isFinite(e) || e <= 0) return "Estimating time remaining…";
  const t = Math.max(1, Math.round(e));
  if (t < 60) return `About ${t} sec remaining`;
  const m = Math.floor(t / 60);
  const sec = t % 60;
  return sec === 0 ? `About ${m} min remaining` : `About ${m} min ${sec} sec remaining`;
}

const clampPercent = (p: number) => Math.min(100, Math.max(0, Number.isFinite(p) ? p : 0));

export function updateTitle(phase: UpdatePhase, version: string | null): string {
  switch (phase) {
    case "installing":
      return version ? `Installing v${version}…` : "Installing update…";
    case "preparing":
      return version ? `Preparing update to v${version}…` : "Preparing update…";
    case "checking":
      return "Checking for updates…";
    default:
      return version ? `Updating to v${version}…` : "Updating…";
  }
}

export function UpdateBlockingScreen({
  phase,
  progress,
  etaSecs,
}: {
  phase: UpdatePhase;
  progress: UpdateProgress | null;
  etaSecs: number | null;
}) {
  const version = progress?.version ?? null;
  const showDownload = phase === "downloading" && progress != null;
  const subtitle =
    phase === "installing"
      ? "Restarting Talvenor when ready…"
      : phase === "checking"
        ? "Please wait…"
        : "Please wait — your data is being saved before the update continues.";
  const fill = clampPercent(progress?.percent ?? 0);
  return (
    <div
      className="update-blocking"
      role="status"
      aria-live="polite"
      aria-busy="true"
      style={{
        position: "fixed",
        inset: 0,
        zIndex: 100000,
        background: "#f7f7f7",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
      }}
    >
      <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 12, width: "min(360px, calc(100vw - 2rem))" }}>
        <Spinner size={20} className="update-spinner" />
        <h1 style={{ fontSize: 18, margin: 0, textAlign: "center" }}>{updateTitle(phase, version)}</h1>
        {showDownload ? (
          <>
            <div data-testid="update-percent" style={{ fontSize: 40, fontWeight: 600 }}>
              {Math.round(fill)}%
            </div>
            <div data-testid="update-eta">{formatEtaText(etaSecs)}</div>
            <div style={{ width: "100%", height: 6, borderRadius: 3, background: "#e2e2e2", overflow: "hidden" }}>
              <div
                data-testid="update-bar"
                style={{ width: `${fill}%`, height: "100%", background: "#3b5bdb", transition: "width 300ms ease" }}
              />
            </div>
          </>
        ) : (
          <p style={{ margin: 0, textAlign: "center", color: "#555" }}>{subtitle}</p>
        )}
      </div>
    </div>
  );
}
