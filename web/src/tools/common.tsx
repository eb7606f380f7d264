// Small pieces the tool pages share: a clock that redraws on animation frames, timeouts that end with
// the component, copying text to the clipboard and the pages' empty states.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { invoke } from "../native/bridge";
import { useSettings } from "../settings/SettingsProvider";
import { hotkeyPair } from "./homeModel";

/** The time, redrawn on every animation frame while `active`; still otherwise. */
export function useFrameNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) {
      setNow(Date.now());
      return;
    }
    let id = 0;
    const step = () => {
      setNow(Date.now());
      id = requestAnimationFrame(step);
    };
    id = requestAnimationFrame(step);
    return () => cancelAnimationFrame(id);
  }, [active]);
  return now;
}

/** Timeouts that end with the component. */
export function useLater() {
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const set = timers.current;
    return () => set.forEach(clearTimeout);
  }, []);
  return (ms: number, fn: () => void) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      fn();
    }, ms);
    timers.current.add(t);
    return t;
  };
}

/** Copies text by the native command, else by the web view's clipboard; true when one worked. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await invoke("write_clipboard_text", { text });
    return true;
  } catch {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      return false;
    }
  }
}

/** The empty state of a tool page: one line that says what the page is for and how to add the first entry. */
export function EmptyState({ children, testId }: { children: ReactNode; testId?: string }) {
  return (
    <p className="tool-empty" data-testid={testId}>
      {children}
    </p>
  );
}

/**
 * How to ask the assistant by voice: "hold Alt V and say “…”" with the user's assistant chord, or
 * "ask the assistant “…”" while no chord is set.
 */
export function VoicePhrase({ phrase }: { phrase: string }) {
  const { settings } = useSettings();
  const keys = hotkeyPair(settings.assistantHotkey as unknown);
  const quoted = <span className="tool-voice-phrase">“{phrase}”</span>;
  if (!keys) return <>ask the assistant {quoted}</>;
  return (
    <>
      hold <kbd className="key-chip">{keys[0]}</kbd>
      <kbd className="key-chip">{keys[1]}</kbd> and say {quoted}
    </>
  );
}
