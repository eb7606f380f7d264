// The page's one backend client.
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { backendSettings } from "./config";
import { backendFetch, getClientAppVersion, serialAuthLock } from "./backendFetch";
import { isServerDown, isServerDownError, reportServerDown } from "./serverStatus";
import { isOverlayWindow } from "../native/bridge";

function makeClient(): SupabaseClient {
  const { url, anonKey } = backendSettings();
  // The main window owns the stored session and its refreshes. A second client refreshing the same
  // refresh token from the overlay would race it (a rotated token used twice ends the session), so the
  // overlay's client keeps no session: it only reads the server status.
  const owner = !isOverlayWindow();
  // A page built without backend settings still loads; its requests then fail with a clear error.
  return createClient(url || "http://backend-not-configured.invalid", anonKey || "missing-key", {
    global: { fetch: backendFetch },
    auth: {
      persistSession: owner,
      autoRefreshToken: owner,
      detectSessionInUrl: false,
      flowType: "pkce",
      storage: typeof window !== "undefined" ? window.localStorage : undefined,
      lock: serialAuthLock,
    },
  });
}

export const backendClient: SupabaseClient = makeClient();

// The version lookup starts when the module loads.
void getClientAppVersion();

/** Asks the backend whether it is in maintenance; the answer goes to the server-down flag. */
export async function refreshServerStatus(): Promise<boolean> {
  try {
    const { data, error } = await backendClient.rpc("get_server_status");
    if (error) {
      if (isServerDownError(error)) {
        await reportServerDown(true);
        return true;
      }
      console.warn("[serverStatus] get_server_status failed:", error.message);
      return isServerDown();
    }
    const down = (data as { server_down?: unknown } | null)?.server_down === true;
    await reportServerDown(down);
    return down;
  } catch (e) {
    console.warn("[serverStatus] refresh failed:", e);
    return isServerDown();
  }
}

let statusCheck: Promise<void> | null = null;
/** The first server-status check of the page's life, shared by every caller. */
export function whenServerStatusKnown(): Promise<void> {
  if (!statusCheck) statusCheck = refreshServerStatus().then(() => {});
  return statusCheck;
}
