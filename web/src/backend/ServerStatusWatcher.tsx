// Follows the backend's maintenance state in this window: the first status check, the realtime row of
// the release configuration, a poll every minute and the other window's (or the native side's)
// "server-down-changed". Shows nothing; the flag lives in ./serverStatus.
import { useEffect } from "react";
import { isDesktopShell, listen } from "../native/bridge";
import { backendClient, refreshServerStatus, whenServerStatusKnown } from "./client";
import { setServerDown } from "./serverStatus";

export const SERVER_STATUS_POLL_MS = 60_000;

let running = false;

/** Starts the watcher once per window; returns the function that stops it. */
export function startServerStatusWatcher(): () => void {
  if (running) return () => {};
  running = true;
  void whenServerStatusKnown();
  const channel = backendClient
    .channel("server-status-maintenance")
    .on("postgres_changes", { event: "UPDATE", schema: "public", table: "app_release_config", filter: "id=eq.1" }, (change) => {
      const row = (change as { new?: { server_down?: unknown } }).new;
      void setServerDown(row?.server_down === true);
    })
    .subscribe();
  const poll = setInterval(() => void refreshServerStatus(), SERVER_STATUS_POLL_MS);
  const unlisten = isDesktopShell()
    ? listen<{ down?: unknown }>("server-down-changed", (e) => void setServerDown(e.payload?.down === true, { broadcast: false }))
    : () => {};
  return () => {
    clearInterval(poll);
    void backendClient.removeChannel(channel);
    unlisten();
    running = false;
  };
}

export function ServerStatusWatcher() {
  useEffect(() => startServerStatusWatcher(), []);
  return null;
}
