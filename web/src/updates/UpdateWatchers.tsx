// Mounted once in the main window: answers the native side's pre-update flush requests.
import { useEffect } from "react";

import { isOverlayWindow } from "../native/bridge";
import { listenPreUpdateFlushRequests, stopPreUpdateFlushRequests } from "./preUpdateFlush";

export function UpdateWatchers() {
  useEffect(() => {
    if (isOverlayWindow()) return;
    listenPreUpdateFlushRequests();
    return stopPreUpdateFlushRequests;
  }, []);
  return null;
}
