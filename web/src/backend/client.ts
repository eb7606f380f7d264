// The page's one backend client.
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { backendSettings } from "./config";
import { backendFetch, getClientAppVersion, serialAuthLock } from "./backendFetch";
import { isServerDownError, setServerDown } from "./serverStatus";

function makeClient(): SupabaseClient {
  const { url, anonKey } = backendSettings();
  // A page built without backend settings still loads; its requests then fail with a clear error.
  return createClient(url || "http://backend-not-configured.invalid", anonKey || "missing-key", {
    global: { fetch: backendFetch },
    auth: {
      persistSession: true,
      autoRefreshToken: true,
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

let statusCheck: Promise<void> | null = null;
export function whenServerStatusKnown(): Promise<void> {
  if (!statusCheck) {
    statusCheck = (async () => {
      try {
        const { data, error } = await backendClient.rpc("get_server_status");
        if (error) {
          if (isServerDownError(error)) await setServerDown(true);
          else console.warn("[serverStatus] get_server_status failed:", error.message);
          return;
        }
        await setServerDown((data as { server_down?: unknown } | null)?.server_down === true);
      } catch (e) {
        if (isServerDownError(e)) await setServerDown(true);
        else console.warn("[serverStatus] get_server_status failed:", e);
      }
    })();
  }
  return statusCheck;
}
