// The boot splash of the page source: faded out and removed once the application shell may show.
import { invoke, isDesktopShell } from "../native/bridge";

let firstScreenReported = false;
/**
 * Tells the native side that the page has drawn its first screen, so that the main window, built
 * hidden, opens on it instead of on a blank page. Once per page; waits for the frame to be painted.
 */
export function reportFirstScreen(): void {
  if (firstScreenReported || !isDesktopShell()) return;
  firstScreenReported = true;
  let sent = false;
  const send = () => {
    if (sent) return;
    sent = true;
    void invoke("main_window_ready").catch(() => {});
  };
  // A window that is not on screen yet paints no frames: the DOM is in place, which is what counts there.
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => requestAnimationFrame(send));
  setTimeout(send, 60);
}
/** True once the shell has been revealed for good: the first screen reported and the splash gone or going. */
export function shellRevealed(): boolean {
  const splash = document.getElementById("boot-splash");
  return (firstScreenReported || !isDesktopShell()) && (!splash || !!splash.dataset.leaving);
}

export const SPLASH_FADE_MS = 520;
export const SPLASH_REMOVE_MS = 580;
export const WATCHDOG_MS = 8000;
export const WATCHDOG_RETURN_MS = 1200;

/** Fades the splash out (520 ms) and removes it 580 ms after the fade starts. */
export function hideSplash(): void {
  const splash = document.getElementById("boot-splash");
  reportFirstScreen();
  if (!splash || splash.dataset.leaving) return;
  splash.dataset.leaving = "1";
  splash.classList.add("is-leaving");
  setTimeout(() => splash.remove(), SPLASH_REMOVE_MS);
}

export function revealAppShell(): void {
  document.documentElement.classList.remove("tutorial-pending");
  hideSplash();
}

function check(): void {
  const root = document.documentElement;
  if (root.classList.contains("tutorial-active")) return hideSplash();
  const splash = document.getElementById("boot-splash");
  if (root.classList.contains("tutorial-pending") || (splash && !splash.dataset.leaving)) {
    console.warn("[boot] splash watchdog — revealing app shell");
    revealAppShell();
  }
}

/** Reveals the shell 8 s after start and 1.2 s after each return to visibility if nothing else has. */
export function splashWatchdog(): () => void {
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const later = (ms: number) => {
    const t = setTimeout(() => {
      timers.delete(t);
      check();
    }, ms);
    timers.add(t);
  };
  later(WATCHDOG_MS);
  const onReturn = () => {
    if (document.visibilityState === "visible") later(WATCHDOG_RETURN_MS);
  };
  document.addEventListener("visibilitychange", onReturn);
  window.addEventListener("pageshow", onReturn);
  window.addEventListener("focus", onReturn);
  return () => {
    timers.forEach(clearTimeout);
    document.removeEventListener("visibilitychange", onReturn);
    window.removeEventListener("pageshow", onReturn);
    window.removeEventListener("focus", onReturn);
  };
}
