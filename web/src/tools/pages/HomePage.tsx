// The home dashboard: a greeting that teaches the hotkeys, today's figures and today's prompts.
import { Button, Modal } from "../../ui";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useAuth } from "../../auth/AuthProvider";
import { PageFrame } from "../../shell/PageFrame";
import { useSettings } from "../../settings/SettingsProvider";
import { useQuor } from "../QuorProvider";
import { useMetrics } from "../MetricsProvider";
import { countWords, formatDuration, formatSavedLabel } from "../metrics";
import { chooseGreeting, firstNameOf, greetingWithName, hotkeySignature, hotkeyState, keysOf, plural, promptsOfToday, renderTemplate, rowRadius, shareDayText } from "../homeModel";
import type { StoredPrompt } from "../quorModel";
import { copyText, useLater } from "../common";
import "../tools.css";

export function Flame({ from = "#f97316", to = "#fde047", id }: { from?: string; to?: string; id: string }) {
  return (
    <svg width="22" height="22" viewBox="0 0 24 24" aria-hidden="true">
      <defs>
        <linearGradient id={id} x1="0" y1="1" x2="0" y2="0">
          <stop offset="0" stopColor={from} />
          <stop offset="1" stopColor={to} />
        </linearGradient>
      </defs>
      <path fill={`url(#${id})`} d="M12 2c1 4 5 6 5 11a5 5 0 0 1-10 0c0-2 1-3.5 2-4.5 0 2 1 3 2 3 0-3-1-6 1-9.5z" />
    </svg>
  );
}

function useGreeting() {
  const { settings, loaded } = useSettings();
  const a = settings.assistantHotkey as unknown;
  const d = settings.dictationHotkey as unknown;
  const sig = hotkeySignature(a, d);
  const pick = () => chooseGreeting(hotkeyState(a, d), new Date().getHours());
  const [greeting, setGreeting] = useState(pick);
  const seen = useRef({ loaded, sig });
  useEffect(() => {
    const before = seen.current;
    seen.current = { loaded, sig };
    if ((loaded && !before.loaded) || (loaded && before.loaded && sig !== before.sig)) setGreeting(pick());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [loaded, sig]);
  const { session } = useAuth();
  return { greeting: { ...greeting, large: greetingWithName(greeting.large, firstNameOf(session?.user)) }, keys: keysOf(a, d) };
}

function PromptRow({ prompt, index, onView }: { prompt: StoredPrompt; index: number; onView: () => void }) {
  const ref = useRef<HTMLLIElement>(null);
  const [radius, setRadius] = useState(rowRadius(56));
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setRadius(rowRadius(el.getBoundingClientRect().height || 56));
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  return (
    <li ref={ref} className="prompt-row" style={{ borderRadius: radius }} data-testid="prompt-row" data-index={index}>
      <span className="prompt-text">{prompt.text}</span>
      <button
        type="button"
        className="prompt-view"
        aria-label="View transcript and output"
        onClick={(e) => {
          e.stopPropagation();
          onView();
        }}
      >
        <svg width="18" height="18" viewBox="0 0 24 24" aria-hidden="true">
          <path d="M1 12s4-7 11-7 11 7 11 7-4 7-11 7S1 12 1 12z" fill="none" stroke="currentColor" strokeWidth="2" />
          <circle cx="12" cy="12" r="3" fill="currentColor" />
        </svg>
      </button>
      <span className="tool-chip">{prompt.timeLabel}</span>
    </li>
  );
}

function PromptDetail({ prompt, onClosed }: { prompt: StoredPrompt; onClosed: () => void }) {
  const [closing, setClosing] = useState(false);
  const closingRef = useRef(false);
  const later = useLater();
  const close = () => {
    if (closingRef.current) return;
    closingRef.current = true;
    setClosing(true);
    later(280, onClosed);
  };
  useEffect(() => {
    const body = document.body;
    const before = body.style.overflow;
    body.style.overflow = "hidden";
    return () => {
      body.style.overflow = before;
    };
  }, []);
  const output = typeof prompt.aiOutput === "string" && prompt.aiOutput.trim() ? prompt.aiOutput : null;
  return (
    <Modal labelledBy="prompt-detail-title" closing={closing} fadeMs={280} onBackdrop={close} onEscape={close} bare>
      <div className="ui-modal-column">
        <div className="ui-modal prompt-detail">
          <section className="detail-card">
            <h3 id="prompt-detail-title">Transcript</h3>
            <div className="detail-text">{prompt.text}</div>
          </section>
          <section className={`detail-card${output ? (prompt.mode === "dictation" ? " is-dictation" : " is-assistant") : ""}`}>
            <h3>Output</h3>
            {output ? <div className="detail-text">{output}</div> : <p className="detail-empty">No output recorded for this prompt.</p>}
          </section>
        </div>
        <button type="button" className="ui-round-button" aria-label="Close" onClick={close}>
          ×
        </button>
      </div>
    </Modal>
  );
}

export function HomePage() {
  const { todayPrompts } = useQuor();
  const { metrics, reconcileMetrics } = useMetrics();
  const { greeting, keys } = useGreeting();
  const [shareLabel, setShareLabel] = useState("Share my Stats");
  const shareTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [detail, setDetail] = useState<StoredPrompt | null>(null);
  useEffect(() => {
    reconcileMetrics();
    return () => {
      if (shareTimer.current) clearTimeout(shareTimer.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const today = useMemo(() => promptsOfToday(todayPrompts, Date.now()), [todayPrompts]);
  const words = useMemo(() => today.reduce((n, p) => n + countWords(p.text), 0), [today]);
  const share = async () => {
    if (!(await copyText(shareDayText(formatDuration(metrics.dailyTimeSavedSecs))))) return;
    setShareLabel("Copied! Share it with the world!");
    if (shareTimer.current) clearTimeout(shareTimer.current);
    shareTimer.current = setTimeout(() => setShareLabel("Share My Day"), 3000);
  };
  return (
    <PageFrame title="Home">
      <section className="home-dashboard" data-testid="home-dashboard">
        <div className="home-greeting-row">
          <div className="home-greeting">
            <p className="home-greeting-large">{greeting.large}</p>
            <p className="home-greeting-small" data-testid="greeting-small">
              {renderTemplate(greeting.small, keys).map((part, i) =>
                part.kind === "key" ? (
                  <kbd key={i} className="key-chip">
                    {part.key}
                  </kbd>
                ) : (
                  <span key={i}>{part.text}</span>
                ),
              )}
            </p>
          </div>
          <div className="home-streak" data-testid="home-streak">
            <Flame id="home-flame" />
            <span className="home-streak-number">{metrics.streak}</span>
            <span className="home-streak-caption">day streak</span>
          </div>
        </div>
        <div className="home-figures">
          <h2>Today</h2>
          <span className="tool-pill" data-testid="pill-prompts">
            {plural(today.length, "prompt", "prompts")}
          </span>
          <span className="tool-pill" data-testid="pill-words">
            {plural(words, "word", "words")}
          </span>
          <span className="tool-pill" data-testid="pill-saved">
            {formatSavedLabel(metrics.dailyTimeSavedSecs)}
          </span>
          <Button variant="primary" size="sm" className="home-share" onClick={() => void share()}>
            {shareLabel}
          </Button>
        </div>
        <ul className="prompt-list" aria-label="Today's prompts">
          {today.length === 0 ? (
            <li className="prompt-row is-placeholder">Nothing here yet today.</li>
          ) : (
            today.map((p, i) => <PromptRow key={p.id || `${p.createdAt}-${i}`} prompt={p} index={i} onView={() => setDetail(p)} />)
          )}
        </ul>
      </section>
      {detail && <PromptDetail prompt={detail} onClosed={() => setDetail(null)} />}
    </PageFrame>
  );
}
