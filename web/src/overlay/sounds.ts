// The overlay's four notification sounds.
import notificationUrl from "./sounds/notification.wav";
import errorUrl from "./sounds/error.wav";
import reminderUrl from "./sounds/reminder.wav";
import timerUrl from "./sounds/timer.wav";

export const SOUNDS = {
  notification: { url: notificationUrl, volume: 0.5 },
  error: { url: errorUrl, volume: 0.55 },
  reminder: { url: reminderUrl, volume: 0.3 },
  timer: { url: timerUrl, volume: 0.6 },
} as const;
export type SoundName = keyof typeof SOUNDS;

/** Plays a sound once; a web view that refuses to play is ignored. */
export function playSound(name: SoundName): HTMLAudioElement | null {
  try {
    const s = SOUNDS[name];
    const audio = new Audio(s.url);
    audio.volume = s.volume;
    const p = audio.play();
    if (p && typeof p.catch === "function") p.catch(() => {});
    return audio;
  } catch {
    return null;
  }
}

/** Plays a sound now and every `everyMs` until the returned function stops it. */
export function repeatSound(name: SoundName, everyMs = 2000): () => void {
  let current = playSound(name);
  const timer = setInterval(() => {
    current?.pause();
    current = playSound(name);
  }, everyMs);
  return () => {
    clearInterval(timer);
    if (current) {
      current.pause();
      current.removeAttribute("src");
      current = null;
    }
  };
}
