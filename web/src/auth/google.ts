// Google sign-in: the loopback flow through the native listener (port 19847) with PKCE, and the
// backend-driven flow that returns through the talvenor:// deep link.
import { emit, invoke, isDesktopShell } from "../native/bridge";
import { backendClient } from "../backend/client";
import { backendSettings, googleSettings, uiSettings } from "../backend/config";
import { backendFetch, isConnectionPurgedError } from "../backend/backendFetch";
import { removeStoredSessionKeys } from "./session";

export const LOOPBACK_PORT = 19847;
export const REDIRECT_URI = `http://127.0.0.1:${LOOPBACK_PORT}`;
export const DEEP_LINK_CALLBACK = "talvenor://auth/callback";
export const VERIFIER_KEY = "talvenor_google_pkce_verifier";
export const MODE_KEY = "talvenor_oauth_mode";
export const ERROR_KEY = "talvenor_oauth_error";
export type OAuthMode = "signin" | "signup";

let attempt = 0;

function b64url(bytes: Uint8Array): string {
  let bin = "";
  bytes.forEach((b) => (bin += String.fromCharCode(b)));
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export async function makePkcePair(): Promise<{ verifier: string; challenge: string }> {
  const verifier = b64url(crypto.getRandomValues(new Uint8Array(32)));
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return { verifier, challenge: b64url(new Uint8Array(digest)) };
}

export function isBenignSignInEnd(text: string): boolean {
  const t = text.toLowerCase();
  return ["superseded", "cancelled", "canceled", "timed out"].some((w) => t.includes(w));
}

export function reportGoogleSignInFailure(text: string): void {
  if (isBenignSignInEnd(text)) return;
  try {
    sessionStorage.setItem(ERROR_KEY, text);
  } catch {
    /* ignore */
  }
  emit("action-error", { text }).catch(() => {});
  window.dispatchEvent(new CustomEvent("talvenor-oauth-failed", { detail: text }));
}

export function signalGoogleSignInComplete(): void {
  window.dispatchEvent(new Event("talvenor-oauth-complete"));
}

const errText = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : typeof e === "string" && e ? e : fallback);

export function googleAuthUrl(challenge: string): string {
  const url = new URL(`${googleSettings.authBase}/o/oauth2/v2/auth`);
  url.searchParams.set("client_id", googleSettings.clientId);
  url.searchParams.set("redirect_uri", REDIRECT_URI);
  url.searchParams.set("response_type", "code");
  url.searchParams.set("scope", "openid email profile");
  url.searchParams.set("code_challenge", challenge);
  url.searchParams.set("code_challenge_method", "S256");
  url.searchParams.set("access_type", "offline");
  url.searchParams.set("prompt", "select_account");
  return url.toString();
}

/** Starts a Google sign-in; resolves an error text to show, or null. */
export async function startGoogleSignIn(mode: OAuthMode): Promise<string | null> {
  if (isDesktopShell() && googleSettings.clientId) return loopbackFlow(mode);
  return backendDrivenFlow(mode);
}

async function loopbackFlow(mode: OAuthMode): Promise<string | null> {
  const mine = ++attempt;
  const { verifier, challenge } = await makePkcePair();
  sessionStorage.setItem(VERIFIER_KEY, verifier);
  sessionStorage.setItem(MODE_KEY, mode);
  sessionStorage.removeItem(ERROR_KEY);
  const authUrl = googleAuthUrl(challenge);
  const inApp = uiSettings.inAppSignIn;
  const finish = async (): Promise<string | null> => {
    let failure: string | null = null;
    try {
      const url = await invoke<string>("google_oauth_loopback", { authUrl, inApp });
      if (mine !== attempt) return null;
      await invoke("focus_main_window").catch(() => {});
      failure = await completeGoogleRedirect(url, mode);
    } catch (e) {
      failure = errText(e, "Google sign-in failed.");
    }
    if (mine !== attempt) return null;
    if (failure) {
      if (!isBenignSignInEnd(failure)) reportGoogleSignInFailure(failure);
      return isBenignSignInEnd(failure) ? null : failure;
    }
    signalGoogleSignInComplete();
    return null;
  };
  if (!inApp) {
    void finish();
    return null;
  }
  return finish();
}

async function backendDrivenFlow(mode: OAuthMode): Promise<string | null> {
  try {
    const { data, error } = await backendClient.auth.signInWithOAuth({
      provider: "google",
      options: { redirectTo: DEEP_LINK_CALLBACK, skipBrowserRedirect: true, queryParams: { access_type: "offline", prompt: "select_account" } },
    });
    if (error) return isConnectionPurgedError(error) ? null : error.message;
    if (!data?.url) return "Could not start Google sign-in.";
    sessionStorage.setItem(MODE_KEY, mode);
    sessionStorage.removeItem(ERROR_KEY);
    sessionStorage.removeItem(VERIFIER_KEY);
    try {
      if (isDesktopShell()) await invoke("plugin:opener|open_url", { url: data.url });
      else window.location.assign(data.url);
    } catch (e) {
      return errText(e, "Could not open the browser for Google sign-in.");
    }
    return null;
  } catch (e) {
    return isConnectionPurgedError(e) ? null : errText(e, "Could not start Google sign-in.");
  }
}

function paramFrom(url: string, name: string): string | null {
  try {
    const u = new URL(url);
    const q = u.searchParams.get(name);
    if (q !== null) return q;
    return new URLSearchParams(u.hash.replace(/^#/, "")).get(name);
  } catch {
    const m = new RegExp(`[?&#]${name}=([^&#]*)`).exec(url);
    if (!m) return null;
    try {
      return decodeURIComponent(m[1].replace(/\+/g, " "));
    } catch {
      return m[1];
    }
  }
}

const NETWORK_SUFFIX = " (network blocked or offline).";

/** Finishes a sign-in from the redirect URL; resolves a failure text or null. */
export async function completeGoogleRedirect(url: string, mode?: OAuthMode | null): Promise<string | null> {
  try {
    const error = paramFrom(url, "error_description") ?? paramFrom(url, "error");
    if (error) return error;
    const code = paramFrom(url, "code");
    if (!code) return "Google sign-in did not return an authorization code.";
    const storedMode = sessionStorage.getItem(MODE_KEY);
    const useMode: OAuthMode | null = mode ?? (storedMode === "signin" || storedMode === "signup" ? storedMode : null);
    const verifier = sessionStorage.getItem(VERIFIER_KEY);
    sessionStorage.removeItem(MODE_KEY);
    sessionStorage.removeItem(VERIFIER_KEY);
    if (verifier && googleSettings.clientId) {
      if (!useMode) return "Google sign-in session expired. Please try again.";
      if (!googleSettings.clientSecret) {
        return "Missing VITE_GOOGLE_CLIENT_SECRET. Open Google Cloud → Credentials → Talvenor Desktop — copy Client secret (Desktop clients have one) into .env, then restart the app.";
      }
      let reply: Response;
      try {
        reply = await fetch(googleSettings.tokenUrl, {
          method: "POST",
          headers: { "Content-Type": "application/x-www-form-urlencoded" },
          body: new URLSearchParams({
            client_id: googleSettings.clientId,
            client_secret: googleSettings.clientSecret,
            code,
            code_verifier: verifier,
            grant_type: "authorization_code",
            redirect_uri: REDIRECT_URI,
          }),
        });
      } catch {
        return "Could not reach Google to finish sign-in" + NETWORK_SUFFIX;
      }
      const body = (await reply.json().catch(() => ({}))) as { id_token?: string; error?: string; error_description?: string };
      if (!reply.ok || !body.id_token) return body.error_description || body.error || "Google token exchange failed.";
      let email = "";
      try {
        const payload = JSON.parse(atob(body.id_token.split(".")[1].replace(/-/g, "+").replace(/_/g, "/")));
        email = String(payload.email ?? "").trim().toLowerCase();
      } catch {
        email = "";
      }
      if (!email) return "Google did not return an email address.";
      const check = await checkAuthEmail(email, useMode);
      if (check === "network") return "Could not verify account status" + NETWORK_SUFFIX;
      if (check !== null) return check || "Could not verify Google account.";
      const { data, error: signInError } = await backendClient.auth.signInWithIdToken({ provider: "google", token: body.id_token });
      if (signInError) return isConnectionPurgedError(signInError) ? null : signInError.message;
      if (!data?.user) {
        await backendClient.auth.signOut({ scope: "global" }).catch(() => {});
        removeStoredSessionKeys();
        return "Google sign-in failed.";
      }
      return null;
    }
    const { error: exchangeError } = await backendClient.auth.exchangeCodeForSession(code);
    if (exchangeError) return isConnectionPurgedError(exchangeError) ? null : exchangeError.message;
    return null;
  } catch (e) {
    return errText(e, "Google sign-in failed.");
  }
}

/**
 * Asks the backend whether the address may sign in / sign up / reset. Resolves null when
 * allowed, "network" when the backend could not be reached, else the refusal text ("" for none).
 */
export async function checkAuthEmail(email: string, mode: "signin" | "signup" | "reset"): Promise<string | null> {
  const { url, anonKey } = backendSettings();
  let res: Response;
  try {
    res = await backendFetch(`${url}/functions/v1/check-auth-email`, {
      method: "POST",
      headers: { Authorization: `Bearer ${anonKey}`, apikey: anonKey, "Content-Type": "application/json" },
      body: JSON.stringify({ email, mode }),
    });
  } catch {
    return "network";
  }
  if (res.ok) return null;
  const body = (await res.json().catch(() => ({}))) as { error?: unknown };
  return typeof body.error === "string" ? body.error : "";
}

export function resetGoogleForTests(): void {
  attempt = 0;
}
