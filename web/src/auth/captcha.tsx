// The captcha of the password and code forms (Cloudflare Turnstile). With no site key configured
// it is off: always ready, nothing drawn.
import { useCallback, useEffect, useRef, useState } from "react";
import { uiSettings } from "../backend/config";

export interface Captcha {
  token: string | null;
  ready: boolean;
  configured: boolean;
  widgetError: string | null;
  reset: () => void;
  setToken: (t: string) => void;
  onExpire: () => void;
  reportWidgetError: (text: string) => void;
  widgetId: React.MutableRefObject<string | null>;
}

interface TurnstileApi {
  render: (el: HTMLElement, opts: Record<string, unknown>) => string;
  reset: (id?: string) => void;
}
declare global {
  interface Window {
    turnstile?: TurnstileApi;
  }
}

export function useCaptcha(): Captcha {
  const configured = Boolean(uiSettings.turnstileSiteKey);
  const [token, setTok] = useState<string | null>(null);
  const [widgetError, setWidgetError] = useState<string | null>(null);
  const widgetId = useRef<string | null>(null);
  const reset = useCallback(() => {
    setTok(null);
    if (configured && widgetId.current && window.turnstile) window.turnstile.reset(widgetId.current);
  }, [configured]);
  return {
    token,
    ready: configured ? token !== null : true,
    configured,
    widgetError,
    reset,
    setToken: (t) => setTok(t),
    onExpire: () => setTok(null),
    reportWidgetError: (t) => setWidgetError(t),
    widgetId,
  };
}

let scriptLoad: Promise<void> | null = null;
function loadTurnstile(): Promise<void> {
  if (window.turnstile) return Promise.resolve();
  if (!scriptLoad) {
    scriptLoad = new Promise((resolve, reject) => {
      const s = document.createElement("script");
      s.src = "https://challenges.cloudflare.com/turnstile/v0/api.js?render=explicit";
      s.async = true;
      s.onload = () => resolve();
      s.onerror = () => {
        scriptLoad = null;
        reject(new Error("The captcha could not load."));
      };
      document.head.appendChild(s);
    });
  }
  return scriptLoad;
}

export function CaptchaWidget({ captcha }: { captcha: Captcha }) {
  const host = useRef<HTMLDivElement>(null);
  const [attempt, setAttempt] = useState(0);
  const { configured } = captcha;
  useEffect(() => {
    if (!configured || !host.current) return;
    let cancelled = false;
    loadTurnstile()
      .then(() => {
        if (cancelled || !host.current || !window.turnstile) return;
        captcha.widgetId.current = window.turnstile.render(host.current, {
          sitekey: uiSettings.turnstileSiteKey,
          theme: "light",
          size: "flexible",
          "refresh-expired": "auto",
          callback: (t: string) => captcha.setToken(t),
          "expired-callback": () => captcha.onExpire(),
          "error-callback": () => captcha.reportWidgetError(widgetErrorText()),
        });
      })
      .catch(() => !cancelled && captcha.reportWidgetError(widgetErrorText()));
    return () => {
      cancelled = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [configured, attempt]);
  if (!configured) return null;
  return (
    <div className="captcha">
      <div ref={host} />
      {captcha.widgetError && (
        <div className="captcha-error" role="alert">
          <p>{captcha.widgetError}</p>
          <button type="button" onClick={() => setAttempt((n) => n + 1)}>
            Retry captcha
          </button>
        </div>
      )}
    </div>
  );
}

function widgetErrorText(): string {
  const host = window.location.hostname || "localhost";
  return `The captcha could not load. Add "${host}" (without a port) to the captcha's allowed host names.`;
}
