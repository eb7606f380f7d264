// The shell's own reveal checks: a walkthrough never leaves the main window hidden.
import { useEffect } from "react";
import { tutorialDeciding } from "../tutorial/Tutorial";
import { revealAppShell, shellRevealed } from "./splash";

/** The shell's checks that the walkthrough never leaves the window hidden. */
export const shellTutorialTimings = { firstCheckMs: 800, everyMs: 2000 };

const hasTutorialOverlay = () => document.querySelector(".tutorial-overlay") !== null;

/**
 * Reveals the application if nothing else did: 800 ms after mount, every 2 s while no walkthrough is
 * on screen, and on a return to the window. A walkthrough still deciding whether to show is left to it.
 * The 2 s checks keep their times but are not run while one could change nothing (the shell revealed and
 * no walkthrough waited for); a change of the root's classes brings them back.
 */
export function TutorialChecks() {
  useEffect(() => {
    const root = document.documentElement;
    const mountedAt = Date.now();
    const first = setTimeout(() => {
      if (tutorialDeciding()) return;
      if (root.classList.contains("tutorial-pending")) revealAppShell();
      if (!hasTutorialOverlay() && root.classList.contains("tutorial-active")) {
        root.classList.remove("tutorial-active");
        revealAppShell();
      }
    }, shellTutorialTimings.firstCheckMs);
    let every: ReturnType<typeof setTimeout> | null = null;
    const check = () => {
      every = null;
      if (!tutorialDeciding() && !hasTutorialOverlay()) {
        root.classList.remove("tutorial-pending");
        if (!root.classList.contains("tutorial-active")) revealAppShell();
      }
      settle();
    };
    // A check does nothing once no walkthrough is waited for and the shell is revealed (or a walkthrough's
    // own class holds it back).
    const idle = () => !root.classList.contains("tutorial-pending") && (root.classList.contains("tutorial-active") || shellRevealed());
    function settle() {
      if (idle()) {
        if (every !== null) clearTimeout(every);
        every = null;
      } else if (every === null) {
        const into = (Date.now() - mountedAt) % shellTutorialTimings.everyMs;
        every = setTimeout(check, shellTutorialTimings.everyMs - into);
      }
    }
    settle();
    const classes = new MutationObserver(settle);
    classes.observe(root, { attributes: true, attributeFilter: ["class"] });
    const onReturn = () => {
      if (document.visibilityState === "visible" && !tutorialDeciding() && root.classList.contains("tutorial-pending")) revealAppShell();
    };
    document.addEventListener("visibilitychange", onReturn);
    return () => {
      clearTimeout(first);
      if (every !== null) clearTimeout(every);
      classes.disconnect();
      document.removeEventListener("visibilitychange", onReturn);
    };
  }, []);
  return null;
}
