// Build settings of the front end. The backend address and public key are built in (empty by
// default); the desktop program may hand the page the values it runs with instead
// (window.__TALVENOR_BACKEND__), so a page built without them still reaches the backend the
// native side uses.

export interface BackendSettings {
  url: string;
  anonKey: string;
}

declare global {
  interface Window {
    __TALVENOR_BACKEND__?: Partial<BackendSettings>;
  }
}

const env = import.meta.env as Record<string, string | undefined>;

export function backendSettings(): BackendSettings {
  const injected = typeof window !== "undefined" ? window.__TALVENOR_BACKEND__ : undefined;
  const url = (injected?.url || env.VITE_SUPABASE_URL || "").trim().replace(/\/+$/, "");
  const anonKey = (injected?.anonKey || env.VITE_SUPABASE_ANON_KEY || "").trim();
  return { url, anonKey };
}

/** Host name of the backend base address ("" when none is configured). */
export function backendHost(): string {
  try {
    return new URL(backendSettings().url).host;
  } catch {
    return "";
  }
}

export function backendHostname(): string {
  try {
    return new URL(backendSettings().url).hostname;
  } catch {
    return "";
  }
}

interface InjectedGoogle {
  clientId?: string;
  clientSecret?: string;
  authBase?: string;
  tokenUrl?: string;
  inAppSignIn?: boolean;
}

/** Google settings the desktop program hands the page (development against a stand-in), if any. */
function injectedGoogle(): InjectedGoogle {
  const injected = typeof window !== "undefined" ? (window.__TALVENOR_BACKEND__ as { google?: InjectedGoogle } | undefined) : undefined;
  return injected?.google ?? {};
}

export const googleSettings = {
  get clientId(): string {
    return injectedGoogle().clientId || env.VITE_GOOGLE_CLIENT_ID || "";
  },
  get clientSecret(): string {
    return injectedGoogle().clientSecret || env.VITE_GOOGLE_CLIENT_SECRET || "";
  },
  /** Origin of Google's authorisation service; the request path is "/o/oauth2/v2/auth". */
  get authBase(): string {
    return (injectedGoogle().authBase || env.VITE_GOOGLE_AUTH_BASE || "https://accounts.google.com").replace(/\/+$/, "");
  },
  get tokenUrl(): string {
    return injectedGoogle().tokenUrl || env.VITE_GOOGLE_TOKEN_URL || "https://oauth2.googleapis.com/token";
  },
};

export const uiSettings = {
  turnstileSiteKey: env.VITE_TURNSTILE_SITE_KEY ?? "",
  termsUrl: env.VITE_TERMS_URL ?? "",
  privacyUrl: env.VITE_PRIVACY_URL ?? "",
  /** Google sign-in in the program's own window instead of the system browser (off when shipped). */
  get inAppSignIn(): boolean {
    const injected = injectedGoogle().inAppSignIn;
    return typeof injected === "boolean" ? injected : env.VITE_IN_APP_SIGN_IN === "1";
  },
};
