// The walkthrough's pages: the "Meet" card, tones, chords and microphone, the tools, the chat with Ivra.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { Button, Card, cx } from "../ui";
import { useSettings } from "../settings/SettingsProvider";
import { HotkeyRecordingDialog } from "../settings/HotkeyRecordingDialog";
import { DeviceDropdown, deviceLabel, useInputDevices, type AudioDevice } from "../settings/controls";
import { chordText, normalizeDictationalTone, TONE_CHANNELS, type DictationalTone, type HotkeyPair, type Tone } from "../settings/model";
import { invoke } from "../native/bridge";
import { useTimers } from "../tools/TimerProvider";
import { useQuor } from "../tools/QuorProvider";
import { TimerCard, NewTimerDialog } from "../tools/pages/TimerParts";
import { ReminderRow, AddReminderDialog } from "../tools/pages/ReminderParts";
import { useFrameNow, useLater } from "../tools/common";
import { formatClock } from "../tools/time";
import { useAuth } from "../auth/AuthProvider";
import { ScratchpadEditor } from "../scratchpad/ScratchpadEditor";
import { rebaseEdit } from "../scratchpad/document";
import { tutorialTimings as T } from "./timings";
import { FadingDots } from "./Intro";
import { chordComplete } from "./steps";
import { BUBBLE_FAILED_TEXT, sendIvraChat, type ChatMessage } from "./ivraChat";

/** True once `ms` has passed since mount. */
function useUnlockAfter(ms: number): boolean {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setOpen(true), ms);
    return () => clearTimeout(t);
  }, [ms]);
  return open;
}

/** A button that stays disabled under a sliding grey layer until it unlocks. */
function LockedButton({ unlocked, onClick, children }: { unlocked: boolean; onClick: () => void; children: string }) {
  return (
    <Button variant="primary" className={cx("tutorial-next", !unlocked && "is-locked")} disabled={!unlocked} onClick={onClick} style={{ ["--tutorial-unlock-ms" as string]: `${T.unlockMs}ms` }}>
      {children}
      {!unlocked && <span className="tutorial-next-lock" aria-hidden="true" />}
    </Button>
  );
}

// ---------------------------------------------------------------- Meet
export function MeetCard({ leaving, onStart }: { leaving: boolean; onStart: () => void }) {
  return (
    <div className={cx("tutorial-meet", leaving && "is-leaving")} role="dialog" aria-label="Meet Talvenor">
      <h1 className="tutorial-meet-title">
        Meet <span className="tutorial-gradient-text">Talvenor.</span>
      </h1>
      <p>Let's get everything set up so Talvenor works the way you do.</p>
      <Button variant="primary" onClick={onStart}>
        Get Started →
      </Button>
    </div>
  );
}

// ---------------------------------------------------------------- Tone
const CHANNELS: Record<(typeof TONE_CHANNELS)[number], { title: string; subtitle: string }> = {
  messaging: { title: "Messaging", subtitle: "Discord, WhatsApp, iMessage…" },
  workApps: { title: "Work apps", subtitle: "Cursor, Slack, Teams, Notion…" },
  email: { title: "Email", subtitle: "Gmail, Outlook, mail clients…" },
};
const TONES: { tone: Tone; description: string; example: string }[] = [
  { tone: "Informal", description: "childish texting", example: "ye ik alex told me but tbh it could be a lil better tho" },
  { tone: "Casual", description: "friend face-to-face", example: "Yeah alex told me but it could be a little better" },
  { tone: "Formal", description: "business partner", example: "Yes, Alex told me. However, it could be better." },
];

export function TonePage({ onNext }: { onNext: (tones: DictationalTone) => void }) {
  const { settings } = useSettings();
  const [pending, setPending] = useState<DictationalTone>(() => normalizeDictationalTone(settings.dictationalTone));
  useEffect(() => setPending(normalizeDictationalTone(settings.dictationalTone)), [settings.dictationalTone]);
  const [channel, setChannel] = useState<(typeof TONE_CHANNELS)[number] | null>(null);
  const [fading, setFading] = useState<"out" | "in" | null>(null);
  const later = useLater();
  const swap = (next: (typeof TONE_CHANNELS)[number] | null) => {
    setFading("out");
    later(T.toneFadeOutMs, () => {
      setChannel(next);
      setFading("in");
      later(T.toneFadeInMs, () => setFading(null));
    });
  };
  return (
    <section className="tutorial-page tutorial-tone">
      <h1>First, let's personalize.</h1>
      <p className="tutorial-lead">Tell us how you typically communicate with friends, coworkers and clients.</p>
      <div className={cx("tutorial-tone-grid", fading && `is-fading-${fading}`)}>
        {channel === null
          ? TONE_CHANNELS.map((c) => (
              <button key={c} type="button" className="tutorial-choice" onClick={() => swap(c)}>
                <strong>{CHANNELS[c].title}</strong>
                <span>{CHANNELS[c].subtitle}</span>
                <em>{pending[c]}</em>
              </button>
            ))
          : (
            <>
              <Button variant="ghost" size="sm" onClick={() => swap(null)}>
                Back
              </Button>
              {TONES.map((t) => (
                <button
                  key={t.tone}
                  type="button"
                  aria-pressed={pending[channel] === t.tone}
                  className={cx("tutorial-choice", pending[channel] === t.tone && "is-selected")}
                  onClick={() => {
                    setPending((p) => ({ ...p, [channel]: t.tone }));
                    swap(null);
                  }}
                >
                  <strong>{t.tone}</strong>
                  <span>
                    {t.description} — “{t.example}”
                  </span>
                </button>
              ))}
            </>
          )}
      </div>
      <Button variant="primary" className="tutorial-next" onClick={() => onNext(pending)}>
        Next
      </Button>
    </section>
  );
}

// ---------------------------------------------------------------- Hotkeys
type Slot = "dictation" | "assistant" | "repaste";
const SLOT_CARDS: { slot: Slot; title: string; line: string; dialog: string; hint: string }[] = [
  {
    slot: "dictation",
    title: "Dictation",
    line: "Dictate to type in your active app directly",
    dialog: "Direct Dictation Hotkey",
    hint: 'Pressing this records and types via cloud dictation, skipping the "talvenor" check entirely.',
  },
  { slot: "assistant", title: "Assistant", line: "Command or ask Assistant", dialog: "Assistant Hotkey", hint: "Hold this chord to talk to Assistant mode." },
  {
    slot: "repaste",
    title: "Repaste / Review",
    line: "Restore the last dictation or assistant reply",
    dialog: "Repaste / Review Last Interaction",
    hint: "Tapping this re-types your last dictation, or re-shows your last assistant answer. Actions (reminders, timers, etc.) cannot be repasted.",
  },
];

/** The hotkeys step's "Next": three full chords and a microphone, or no input device at all. */
export function hotkeysNextEnabled(chords: (HotkeyPair | null | undefined)[], micDeviceId: string | null | undefined, devicesLoaded: boolean, devices: AudioDevice[]): boolean {
  if (!chords.every(chordComplete)) return false;
  return !!micDeviceId || (devicesLoaded && devices.length === 0);
}

export function HotkeysPage({ onNext }: { onNext: () => void }) {
  const s = useSettings();
  const { settings } = s;
  const [open, setOpen] = useState<Slot | null>(null);
  const { devices, loaded: devicesLoaded } = useInputDevices();
  const captureRef = useRef(s.setHotkeyCaptureMode);
  captureRef.current = s.setHotkeyCaptureMode;

  useEffect(() => {
    void captureRef.current(open !== null);
  }, [open]);
  useEffect(() => () => void captureRef.current(false), []);

  const pairs: Record<Slot, HotkeyPair | null> = { dictation: settings.dictationHotkey, assistant: settings.assistantHotkey, repaste: settings.repasteHotkey };
  const save: Record<Slot, (p: HotkeyPair) => Promise<void>> = { dictation: s.updateDictationHotkey, assistant: s.updateAssistantHotkey, repaste: s.updateRepasteHotkey };
  const clear: Record<Slot, () => Promise<void>> = { dictation: s.clearDictationHotkey, assistant: s.clearAssistantHotkey, repaste: s.clearRepasteHotkey };
  const current = SLOT_CARDS.find((c) => c.slot === open);
  const canNext = hotkeysNextEnabled([pairs.dictation, pairs.assistant, pairs.repaste], settings.micDeviceId, devicesLoaded, devices);

  return (
    <section className="tutorial-page tutorial-hotkeys">
      <h1>How would you like to use Talvenor?</h1>
      <div className="tutorial-card-grid">
        {SLOT_CARDS.map((c) => (
          <Card key={c.slot} className="tutorial-hotkey-card" data-slot={c.slot}>
            <strong>{c.title}</strong>
            <p>{c.line}</p>
            <span className="tutorial-chord" data-testid={`chord-${c.slot}`}>
              {chordText(pairs[c.slot])}
            </span>
            <div className="tutorial-card-actions">
              {chordComplete(pairs[c.slot]) && (
                <Button size="sm" variant="ghost" onClick={() => void clear[c.slot]().catch((e) => console.error("[tutorial] clear failed:", e))}>
                  Clear
                </Button>
              )}
              <Button size="sm" onClick={() => setOpen(c.slot)} aria-label={`Edit ${c.title}`}>
                Edit
              </Button>
            </div>
          </Card>
        ))}
        <Card className="tutorial-hotkey-card" data-slot="microphone">
          <strong>Microphone</strong>
          <p>Choose the mic used for voice input</p>
          <DeviceDropdown devices={devices} selectedId={settings.micDeviceId} label={deviceLabel(settings.micDeviceId, devices)} onChoose={(id) => void s.updateMicDevice(id)} />
        </Card>
      </div>
      <HotkeyRecordingDialog
        open={current !== undefined}
        title={current?.dialog ?? ""}
        hint={current?.hint ?? ""}
        onClose={() => setOpen(null)}
        onConfirm={async (pair) => {
          const slot = current!.slot;
          await save[slot](pair);
          await invoke("unlock_tutorial_hotkey_slot", { slot }).catch((e) => console.error("[tutorial] unlock_tutorial_hotkey_slot failed:", e));
        }}
      />
      <Button variant="primary" className="tutorial-next" disabled={!canNext} onClick={onNext}>
        Next
      </Button>
    </section>
  );
}

// ---------------------------------------------------------------- Playground
function StopwatchReadout({ elapsedMs, running, startedAt }: { elapsedMs: number; running: boolean; startedAt: number | null }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    const id = setInterval(() => setNow(Date.now()), T.stopwatchTickMs);
    return () => clearInterval(id);
  }, [running]);
  const total = elapsedMs + (running && startedAt ? Math.max(0, now - startedAt) : 0);
  return <span className="tutorial-stopwatch-readout">{formatClock(total, true)}</span>;
}

export function PlaygroundPage({ onNext }: { onNext: () => void }) {
  const t = useTimers();
  const q = useQuor();
  const unlocked = useUnlockAfter(T.unlockMs);
  const [matte, setMatte] = useState(false);
  const [cardsIn, setCardsIn] = useState(false);
  const [dialog, setDialog] = useState<"timer" | "reminder" | null>(null);
  const latest = useRef(t);
  latest.current = t;
  const later = useLater();
  const now = useFrameNow(t.timers.some((x) => x.status === "running"));

  useEffect(() => {
    const clearTools = () => {
      latest.current.stopwatchReset();
      for (const x of latest.current.timers) latest.current.removeTimer(x.id);
    };
    clearTools();
    later(T.toolsResetAgainMs, clearTools);
    later(T.sweeetMatteMs, () => setMatte(true));
    later(T.cardsEnterMs, () => setCardsIn(true));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const card = (i: number) => ({ className: cx("tutorial-tool-card", cardsIn && "is-in"), style: { transitionDelay: `${T.cardStaggerMs[i] ?? 0}ms` } });
  const sw = t.stopwatch;
  const actions = useMemo(
    () => ({ pauseTimer: t.pauseTimer, resumeTimer: t.resumeTimer, resetTimer: t.resetTimer, dismissTimerRing: t.dismissTimerRing, removeTimer: t.removeTimer }),
    [t.pauseTimer, t.resumeTimer, t.resetTimer, t.dismissTimerRing, t.removeTimer],
  );
  return (
    <section className="tutorial-page tutorial-playground">
      <h1>
        Explore your productivity tools <span className={cx("tutorial-sweeet", matte ? "is-matte" : "is-candy")}>Sweeet!</span>
      </h1>
      <p className="tutorial-lead">Talvenor also includes timers, reminders, a stopwatch and a scratchpad to help keep your workflow organized.</p>
      <p className="tutorial-lead">You can also command Assistant to interact with any of these tools by voice, give that a shot!</p>
      <div className="tutorial-tools">
        <Card {...card(0)} data-tool="timer">
          <div className="tutorial-tool-head">
            <strong>Timer</strong>
            <Button size="sm" aria-label="Add timer" onClick={() => setDialog("timer")}>
              +
            </Button>
          </div>
          <div className="tutorial-timers">
            {t.timers.map((x) => (
              <TimerCard key={x.id} timer={x} now={now} actions={actions} size="tutorial" />
            ))}
          </div>
        </Card>
        <Card {...card(1)} data-tool="stopwatch">
          <strong>Stopwatch</strong>
          <StopwatchReadout elapsedMs={sw.elapsedMs} running={sw.running} startedAt={sw.startedAt} />
          <div className="tutorial-card-actions">
            {sw.running ? (
              <Button size="sm" onClick={t.stopwatchPause}>
                Pause
              </Button>
            ) : (
              <Button size="sm" onClick={t.stopwatchStart}>
                Start
              </Button>
            )}
            <Button size="sm" variant="ghost" onClick={t.stopwatchReset}>
              Reset
            </Button>
          </div>
        </Card>
        <Card {...card(2)} data-tool="reminders">
          <div className="tutorial-tool-head">
            <strong>Reminders</strong>
            <Button size="sm" onClick={() => setDialog("reminder")}>
              Add
            </Button>
          </div>
          {q.reminders.length === 0 ? (
            <p className="tutorial-empty">No reminders yet</p>
          ) : (
            <ul className="tutorial-reminders">
              {q.reminders.map((r) => (
                <ReminderRow key={r.id} label={r.label} at={r.at} onRemove={() => q.removeReminder(r.id)} />
              ))}
            </ul>
          )}
        </Card>
        <Card {...card(3)} data-tool="scratchpad">
          <strong>Scratchpad</strong>
          <div className="tutorial-scratchpad">
            <ScratchpadEditor compact value={q.scratchpadText} storedNow={q.scratchpadTextNow} onChange={(next, base) => q.setScratchpadText((current) => rebaseEdit(base, next, current))} />
          </div>
        </Card>
      </div>
      <div {...card(4)}>
        <LockedButton unlocked={unlocked} onClick={onNext}>
          Next
        </LockedButton>
      </div>
      {dialog === "timer" && <NewTimerDialog onAdd={(ms) => t.addTimer(ms)} onClose={() => setDialog(null)} />}
      {dialog === "reminder" && <AddReminderDialog onSave={(text, at) => q.addReminder(text, at)} onClose={() => setDialog(null)} />}
    </section>
  );
}

// ---------------------------------------------------------------- Ivra
export const GREETING = { id: "ivra-initial-greeting", role: "assistant" as const, content: "Alright — what's on your mind? Dictate something, or just tell me what you're working on." };

interface Bubble {
  id: string;
  role: "user" | "assistant";
  content: string;
  streaming?: boolean;
  failed?: boolean;
}

function Words({ text }: { text: string }) {
  const seen = useRef(0);
  const words = text.split(/(\s+)/).filter(Boolean);
  const base = seen.current;
  useEffect(() => {
    seen.current = words.length;
  });
  return (
    <>
      {words.map((w, i) => (
        <span key={i} className="ivra-word" style={i >= base ? { animationDelay: `${(i - base) * T.wordStaggerMs}ms` } : { animation: "none" }}>
          {w}
        </span>
      ))}
    </>
  );
}

// Only the bubble whose content changed re-renders: the others keep their objects.
const ChatBubble = memo(function ChatBubble({ bubble: b, userTitle }: { bubble: Bubble; userTitle: string }) {
  return (
    <div id={b.id === GREETING.id ? GREETING.id : undefined} className={cx("ivra-bubble", `is-${b.role}`, b.streaming && "is-streaming")} data-role={b.role}>
      <span className="ivra-bubble-title">{b.role === "user" ? userTitle : "Ivra"}</span>
      <p className="ivra-bubble-text">
        {b.role === "assistant" ? <Words text={b.content || (b.failed ? BUBBLE_FAILED_TEXT : "")} /> : b.content}
        {b.streaming && !b.content && <FadingDots className="ivra-dots" label="Ivra is typing" />}
      </p>
    </div>
  );
});

function Chip({ pair }: { pair: HotkeyPair | null }) {
  return <kbd className="tutorial-key-chip">{chordText(pair)}</kbd>;
}

export function IvraPage({ onFinish }: { onFinish: () => void }) {
  const { settings } = useSettings();
  const { session, user } = useAuth();
  const unlocked = useUnlockAfter(T.unlockMs);
  const [bubbles, setBubbles] = useState<Bubble[]>([]);
  const [input, setInput] = useState("");
  const busy = bubbles.some((b) => b.streaming);
  const abortRef = useRef<AbortController | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const seq = useRef(0);

  useEffect(() => {
    const t = setTimeout(() => setBubbles((b) => (b.length ? b : [{ ...GREETING }])), T.greetingMs);
    return () => {
      clearTimeout(t);
      abortRef.current?.abort();
    };
  }, []);
  useEffect(() => {
    const el = listRef.current;
    if (el && typeof el.scrollTo === "function") el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
  }, [bubbles]);

  const send = () => {
    const text = input.trim();
    if (!text || busy) return;
    abortRef.current?.abort();
    const ctrl = new AbortController();
    abortRef.current = ctrl;
    const history: ChatMessage[] = [...bubbles.filter((b) => !b.failed || b.content).map((b) => ({ role: b.role, content: b.content })), { role: "user", content: text }];
    const replyId = `ivra-${++seq.current}`;
    setBubbles((b) => [...b, { id: `user-${seq.current}`, role: "user", content: text }, { id: replyId, role: "assistant", content: "", streaming: true }]);
    setInput("");
    const patch = (fn: (b: Bubble) => Bubble) => setBubbles((list) => list.map((b) => (b.id === replyId ? fn(b) : b)));
    sendIvraChat(history, session?.access_token, (d) => patch((b) => ({ ...b, content: b.content + d })), ctrl.signal).then(
      () => patch((b) => ({ ...b, streaming: false })),
      (e) => {
        if (ctrl.signal.aborted) return;
        console.error("[tutorial] Ivra chat failed:", e);
        patch((b) => ({ ...b, streaming: false, failed: true }));
      },
    );
  };

  return (
    <section className="tutorial-page tutorial-ivra">
      <h1>You're all set! Now let's try it out.</h1>
      <p className="tutorial-lead">
        Use <Chip pair={settings.dictationHotkey} /> to dictate into Ivra's chat, or <Chip pair={settings.assistantHotkey} /> to summon Talvenor anywhere.
      </p>
      <div className="ivra-chat" ref={listRef} role="log" aria-label="Chat with Ivra">
        {bubbles.map((b) => (
          <ChatBubble key={b.id} bubble={b} userTitle={user?.email || "You"} />
        ))}
      </div>
      <form
        className="ivra-input"
        onSubmit={(e) => {
          e.preventDefault();
          send();
        }}
      >
        <textarea
          aria-label="Message Ivra"
          placeholder="Message Ivra…"
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        <Button type="submit" variant="primary" disabled={busy || !input.trim()}>
          Send
        </Button>
      </form>
      <p className="tutorial-footnote">You're ready to use Talvenor. Everything is set up and ready to go. Open Talvenor whenever you need to dictate, ask a question, or get something done.</p>
      <LockedButton unlocked={unlocked} onClick={onFinish}>
        Start using Talvenor
      </LockedButton>
    </section>
  );
}
