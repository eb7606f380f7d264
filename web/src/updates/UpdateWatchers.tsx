// Mounted once in the main window, first inside the update gate: answers the native side's pre-update
// flush requests and listens for the backend's release announcements ("app-updates", "check_update").
import { useEffect } from "react";

import { backendClient } from "../backend/client";
import { isDesktopShell, isOverlayWindow } from "../native/bridge";
import { listenPreUpdateFlushRequests, stopPreUpdateFlushRequests } from "./preUpdateFlush";

/** Subscribes to the backend's "app-updates" channel; returns the function that unsubscribes. */
export function subscribeAppUpdatesChannel(): () => void {
  if (!isDesktopShell()) return () => {};
  const controller = import("./startupUpdateController");
  const channel = backendClient
    .channel("app-updates")
    .on("broadcast", { event: "check_update" }, () => void controller.then((c) => c.onAppUpdatesBroadcast()))
    .subscribe();
  return () => {
    void controller.then((c) => c.cancelPendingBroadcastTrigger());
    void backendClient.removeChannel(channel);
  };
}

export function UpdateWatchers() {
  useEffect(() => {
    if (isOverlayWindow()) return;
    listenPreUpdateFlushRequests();
    const unsubscribe = subscribeAppUpdatesChannel();
    return () => {
      stopPreUpdateFlushRequests();
      unsubscribe();
    };
  }, []);
  return null;
}
