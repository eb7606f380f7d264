import "./overlay.css";
import type { ReactNode } from "react";
import { AuthProvider, useAuth } from "../auth/AuthProvider";
import { ServerStatusWatcher } from "../backend/ServerStatusWatcher";
import { SettingsProvider } from "../settings/SettingsProvider";
import { OverlayRoot } from "./OverlayRoot";
import { TimerProvider } from "../tools/TimerProvider";

/** The settings of the session the overlay read at load; read-only, following the main window. */
function OverlaySettings({ children }: { children: ReactNode }) {
  const { user } = useAuth();
  return <SettingsProvider userId={user?.id ?? null}>{children}</SettingsProvider>;
}

/**
 * The overlay page: the server-status watcher beside the providers, which all run in their overlay
 * form (a fixed session read from storage, read-only settings, mirrored timers), around the root.
 */
export function OverlayApp() {
  return (
    <>
      <ServerStatusWatcher />
      <AuthProvider>
        <OverlaySettings>
          <TimerProvider mode="overlay">
            <OverlayRoot />
          </TimerProvider>
        </OverlaySettings>
      </AuthProvider>
    </>
  );
}
