// Follows the backend's maintenance state in this window: the first status check, the realtime row of
// the release configuration, a poll every minute and the other window's (or the native side's)
// "server-down-changed"; and hears the native side's "mandatory-update-required". Shows nothing; the
// flag and the mandatory update live in ./serverStatus.
import { useEffect } from "react";
import { isDesktopShell, listen } from "../native/bridge";
import { backendClient, refreshServerStatus, whenServerStatusKnown } from "./client";
import { backendSettings } from "./config";
import { initServerDownSyncGuard } from "../sync/sync";
import { listenForMandatoryUpdateRequests, reportServerDown, syncServerDownFlag } from "./serverStatus";

export const SERVER_STATUS_POLL_MS = 60_000;

let running = false;

/** Starts the watcher once per window; returns the function that stops it. */
export function startServerStatusWatcher(): () => void {
  if (running) return () => {};
  running = true;
  listenForMandatoryUpdateRequests();
  initServerDownSyncGuard();
  void whenServerStatusKnown();
  // The realtime socket can be refused outright (an insecure address): the
  // poll still follows the status, and the page must not go down with it. Without a configured
  // backend there is nothing to subscribe to.
  let channel: ReturnType<typeof backendClient.channel> | null = null;
  try {
    if (backendSettings().url) channel = backendClient
      .channel("server-status-maintenance")
      .on("postgres_changes", { event: "UPDATE", schema: "public", table: "app_release_config", filter: "id=eq.1" }, (change) => {
        const row = (change as { new?: { server_down?: unknown } }).new;
        void reportServerDown(row?.server_down === true);
      })
      .subscribe();
  } catch (e) {
    console.warn("[serverStatus] realtime subscription failed:", e);
  }
  const poll = setInterval(() => void refreshServerStatus(), SERVER_STATUS_POLL_MS);
  const unlisten = isDesktopShell()
    ? listen<{ down?: unknown }>("server-down-changed", (e) => void syncServerDownFlag(e.payload?.down === true, false))
    : () => {};
  return () => {
    clearInterval(poll);
    if (channel) void backendClient.removeChannel(channel).catch(() => {});
    unlisten();
    running = false;
  };
}

export function ServerStatusWatcher() {
  useEffect(() => startServerStatusWatcher(), []);
  return null;
}
