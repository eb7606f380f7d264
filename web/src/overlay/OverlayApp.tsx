import "./overlay.css";
import { OverlayRoot } from "./OverlayRoot";
import { OverlaySettingsProvider, OverlayTimerProvider } from "./providers";

/** The overlay page: read-only mirrors of the main window's settings and timers around the root. */
export function OverlayApp() {
  return (
    <OverlaySettingsProvider>
      <OverlayTimerProvider>
        <OverlayRoot />
      </OverlayTimerProvider>
    </OverlaySettingsProvider>
  );
}
