// Whether the desktop shows tray icons: without a tray host, closing the main window with
// minimize-to-tray on minimizes it to the taskbar instead of hiding it.
import { useEffect, useState } from "react";
import { invoke, isDesktopShell } from "../native/bridge";

/** True or false once the native side has answered; null until then or outside the desktop shell. */
export function useTrayHost(): boolean | null {
  const [host, setHost] = useState<boolean | null>(null);
  useEffect(() => {
    if (!isDesktopShell()) return;
    let live = true;
    invoke<boolean>("tray_host_available").then(
      (v) => live && setHost(v === true),
      () => live && setHost(null),
    );
    return () => {
      live = false;
    };
  }, []);
  return host;
}
