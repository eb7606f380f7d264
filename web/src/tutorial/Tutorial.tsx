// The first-run walkthrough: shown over the application while the user's tutorial is not finished.
import { useCallback, useEffect, useRef, useState } from "react";
import "./tutorial.css";
import { useSettings } from "../settings/SettingsProvider";
import { useAuth } from "../auth/AuthProvider";
import { sessionStartSettled, flush } from "../sync/sync";
import { hideSplash } from "../shell/splash";
import { stageGeometry } from "../shell/stage";
import type { DictationalTone } from "../settings/model";
import { cx } from "../ui";
import { tutorialTimings as T } from "./timings";
import { RELEASE_CALLS, fenceCalls, resolveStep, runCalls, type Chords, type Step } from "./steps";
import { Intro } from "./Intro";
import { FinaleBars } from "./Finale";
import { HotkeysPage, IvraPage, MeetCard, PlaygroundPage, TonePage } from "./pages";

const REPLAY_HINT = "[cinematic dev] Replay: press F9, Alt+R, or run replayCinematicIntro() in the console.";
let replayHintShown = false;

declare global {
  interface Window {
    replayCinematicIntro?: () => void;
  }
}

/**
 * Fences the voice hotkeys while the walkthrough shows: locked on the first steps, then each slot open
 * exactly when its chord is complete. A change while shown moves straight to the new state; the fences
 * are lifted only when the walkthrough stops showing or goes away.
 */
export function useHotkeyFences(ready: boolean, shown: boolean, step: Step, chords: Chords): void {
  const released = useRef<boolean | null>(null);
  const d = chords.dictation?.join("\u0000") ?? "";
  const a = chords.assistant?.join("\u0000") ?? "";
  const r = chords.repaste?.join("\u0000") ?? "";
  const latest = useRef(chords);
  latest.current = chords;
  useEffect(() => {
    if (shown) {
      released.current = false;
      runCalls(fenceCalls(step, latest.current));
    } else if (released.current === false || (released.current === null && ready)) {
      // Lifted once the walkthrough stops showing, or at once for a user who has finished it.
      released.current = true;
      runCalls(RELEASE_CALLS);
    }
  }, [ready, shown, step, d, a, r]);
  useEffect(
    () => () => {
      if (released.current === false) runCalls(RELEASE_CALLS);
    },
    [],
  );
}

/** Whether the sync's session start for this user has settled (at most the cap), so a returning user's cloud record wins. */
function useSessionSettled(userId: string | null): boolean {
  const [settled, setSettled] = useState(false);
  useEffect(() => {
    setSettled(false);
    if (!userId) return;
    let live = true;
    const done = () => live && setSettled(true);
    const cap = setTimeout(done, T.sessionSettleCapMs);
    const p = sessionStartSettled(userId);
    if (p) void p.then(done);
    else done();
    return () => {
      live = false;
      clearTimeout(cap);
    };
  }, [userId]);
  return settled;
}

function useStageStyle() {
  const read = () => stageGeometry(window.innerWidth, window.innerHeight);
  const [g, setG] = useState(read);
  useEffect(() => {
    const on = () => setG(read());
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return { width: g.designW, height: g.designH, transform: `scale(${g.scale})`, transformOrigin: "0 0" };
}

// True while a mounted walkthrough is still deciding whether to show (settings or session start pending):
// the shell's own reveal checks leave the window hidden meanwhile.
let deciding = false;
export const tutorialDeciding = (): boolean => deciding;

export function Tutorial() {
  const s = useSettings();
  const { user } = useAuth();
  const settled = useSessionSettled(user?.id ?? null);
  const ready = s.loaded && settled;
  const shown = ready && s.settings.tutorialCompleted === false;
  const [replay, setReplay] = useState(0);
  const [stepState, setStep] = useState<Step | null>(null);
  const step = stepState ?? resolveStep(s.settings.tutorialStep);
  const chords: Chords = { dictation: s.settings.dictationHotkey, assistant: s.settings.assistantHotkey, repaste: s.settings.repasteHotkey };
  useHotkeyFences(ready, shown, step, chords);

  useEffect(() => {
    deciding = !ready && user != null;
    return () => void (deciding = false);
  }, [ready, user]);
  useEffect(() => {
    if (!ready) return;
    document.documentElement.classList.remove("tutorial-pending");
    if (!shown) hideSplash();
  }, [ready, shown]);

  const progress = useRef(s.updateTutorialProgress);
  progress.current = s.updateTutorialProgress;
  const replayIntro = useCallback(() => {
    progress.current({ tutorialStep: "cinematic" });
    setStep("cinematic");
    setReplay((n) => n + 1);
  }, []);
  useEffect(() => {
    if (!shown) return;
    if (!replayHintShown) {
      replayHintShown = true;
      console.info(REPLAY_HINT);
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "F9" || (e.altKey && (e.key === "r" || e.key === "R"))) {
        e.preventDefault();
        replayIntro();
      }
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("talvenor-replay-cinematic", replayIntro);
    window.replayCinematicIntro = replayIntro;
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("talvenor-replay-cinematic", replayIntro);
      if (window.replayCinematicIntro === replayIntro) delete window.replayCinematicIntro;
    };
  }, [shown, replayIntro]);

  if (!shown) return null;
  return <TutorialView key={replay} initial={replay > 0 ? "cinematic" : resolveStep(s.settings.tutorialStep)} onStep={setStep} />;
}

function TutorialView({ initial: stored, onStep }: { initial: Step; onStep: (s: Step) => void }) {
  const s = useSettings();
  // The step it opened at; later writes of the stored step do not restart anything.
  const [initial] = useState(stored);
  const [step, setStepState] = useState<Step>(initial);
  const [page, setPage] = useState<Step>(initial === "meet" ? "tone" : initial);
  const [exiting, setExiting] = useState(false);
  const [entering, setEntering] = useState(false);
  const [introMounted, setIntroMounted] = useState(initial === "cinematic");
  const [meet, setMeet] = useState<"hidden" | "visible" | "leaving">(initial === "meet" ? "visible" : "hidden");
  const [finale, setFinale] = useState(false);
  const [covered, setCovered] = useState(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const later = useCallback((ms: number, fn: () => void) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      fn();
    }, ms);
    timers.current.add(t);
  }, []);
  useEffect(() => {
    const set = timers.current;
    return () => set.forEach(clearTimeout);
  }, []);
  const style = useStageStyle();
  const progress = useRef(s.updateTutorialProgress);
  progress.current = s.updateTutorialProgress;

  const setStep = useCallback(
    (next: Step) => {
      setStepState(next);
      onStep(next);
    },
    [onStep],
  );
  useEffect(() => onStep(initial), [initial, onStep]);

  // While shown and not yet covered by the curtain, the root says so.
  useEffect(() => {
    const root = document.documentElement;
    if (covered) root.classList.remove("tutorial-active");
    else root.classList.add("tutorial-active");
  }, [covered]);
  useEffect(() => () => document.documentElement.classList.remove("tutorial-active"), []);
  useEffect(() => {
    if (initial !== "cinematic") hideSplash();
  }, [initial]);

  const goTo = (next: Step) => {
    progress.current({ tutorialStep: next });
    setStep(next);
    setExiting(true);
    later(T.pageExitMs, () => {
      setPage(next);
      setExiting(false);
      setEntering(true);
      later(T.pageEnterMs, () => setEntering(false));
    });
  };

  const startFinale = useCallback(() => {
    setFinale(true);
    later(T.finaleCoveredMs, () => {
      setCovered(true);
      setStep("finale");
    });
    later(T.finaleDoneMs, () => {
      progress.current({ tutorialCompleted: true, tutorialStep: "finale" });
      // Outlives the walkthrough, which unmounts once the record says it is done.
      setTimeout(() => void flush().catch((e) => console.error("[tutorial] flush failed:", e)), T.flushAfterMs);
    });
  }, [later, setStep]);

  useEffect(() => {
    if (initial === "finale") startFinale();
  }, [initial, startFinale]);

  const introDone = () => {
    progress.current({ tutorialStep: "meet" });
    setStep("meet");
    setPage("tone");
    setMeet("visible");
    later(T.introToMeetMs, () => setIntroMounted(false));
  };
  const meetDone = () => {
    progress.current({ tutorialStep: "tone" });
    setStep("tone");
    setMeet("leaving");
    later(T.meetExitMs, () => setMeet("hidden"));
  };
  const toneNext = (tones: DictationalTone) => {
    s.updateDictationalTone(tones);
    goTo("hotkeys");
  };
  const finish = () => {
    progress.current({ tutorialStep: "finale" });
    startFinale();
  };

  const pageEl =
    page === "cinematic" || page === "finale" ? null : page === "meet" || page === "tone" ? (
      <TonePage onNext={toneNext} />
    ) : page === "hotkeys" ? (
      <HotkeysPage onNext={() => goTo("playground")} />
    ) : page === "playground" ? (
      <PlaygroundPage onNext={() => goTo("ivra")} />
    ) : (
      <IvraPage onFinish={finish} />
    );

  return (
    <div className="tutorial-overlay tutorial-overlay--staged" data-step={step}>
      <div className="tutorial-stage" style={style}>
        {!covered && (
          <div className={cx("tutorial-pages", exiting && "is-exiting", entering && "is-entering")} data-page={page}>
            {pageEl}
          </div>
        )}
        {meet !== "hidden" && <MeetCard leaving={meet === "leaving"} onStart={meetDone} />}
        {introMounted && <Intro onComplete={introDone} />}
      </div>
      {finale && <FinaleBars />}
    </div>
  );
}
