// The top bar every application page composes: back button, connection icon, date chips, logo,
// next reminder, and the settings drop-down that opens while the pointer is over the bar.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Link, useLocation, useNavigate } from "react-router-dom";
import { useConnectivity } from "./connectivity";
import { dateChips, nextReminderChange, nextReminderText, useReminderList } from "./topbarModel";
import { HoverTip, usePointerTip } from "./HoverTip";
import { GearIcon, SparkIcon, Tooltip } from "../ui";

export const topbarTimings = { fadeMaxMs: 400 };

/**
 * The current time, read again when `nextChange(now)` (milliseconds since the epoch) says the text shown
 * from it changes, and not while the page is hidden: it is read afresh when the page shows again.
 * Nothing is scheduled while `nextChange` gives Infinity.
 */
export function useNowUntil(nextChange: (now: number) => number): Date {
  const [now, setNow] = useState(() => new Date());
  const at = nextChange(now.getTime());
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const arm = () => {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      if (document.visibilityState === "hidden" || !Number.isFinite(at)) return;
      timer = setTimeout(() => setNow(new Date()), Math.max(0, at - Date.now()) + 1);
    };
    const onVisibility = () => {
      if (document.visibilityState === "hidden") arm();
      else setNow(new Date());
    };
    arm();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      if (timer !== undefined) clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [at]);
  return now;
}

/** The start of the minute after `now`: when a clock showing hours and minutes (and the date) changes. */
export const nextMinute = (now: number): number => Math.floor(now / 60_000) * 60_000 + 60_000;

/** Runs `fn` after `frames` animation frames. */
function afterFrames(frames: number, fn: () => void): () => void {
  let id = 0;
  let live = true;
  const step = (left: number) => {
    id = requestAnimationFrame(() => {
      if (!live) return;
      if (left <= 1) fn();
      else step(left - 1);
    });
  };
  step(frames);
  return () => {
    live = false;
    cancelAnimationFrame(id);
  };
}

function BackButton({ show, onBack }: { show: boolean; onBack?: () => void }) {
  const location = useLocation();
  const fromSettings = Boolean((location.state as { fromSettings?: boolean } | null)?.fromSettings);
  // Shown one frame after mount; a page without it that was reached from the settings draws it at
  // first and hides it two frames later, so that it animates away.
  const leaving = !show && fromSettings;
  const [visible, setVisible] = useState(leaving);
  useEffect(() => {
    if (show) return afterFrames(1, () => setVisible(true));
    if (leaving) return afterFrames(2, () => setVisible(false));
    setVisible(false);
    return undefined;
  }, [show, leaving]);
  if (!show && !leaving) return <span className="topbar-back-slot" />;
  return (
    <button
      type="button"
      className={`topbar-back${visible ? " is-visible" : ""}`}
      aria-label="Back"
      disabled={!show}
      aria-hidden={!show}
      tabIndex={show ? 0 : -1}
      onClick={() => show && onBack?.()}
    >
      <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
        <path d="M15 5l-7 7 7 7" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
      </svg>
    </button>
  );
}

function ConnectionIcon() {
  const { online } = useConnectivity();
  const tip = usePointerTip();
  return (
    <span className="topbar-connection" data-online={online} {...tip.handlers} aria-label={online ? "Connected" : "Not Connected"} role="img">
      <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
        <path d="M2 9a15 15 0 0 1 20 0M5 12.5a10 10 0 0 1 14 0M8.5 16a5 5 0 0 1 7 0" fill="none" stroke={online ? "#22a15a" : "#d93636"} strokeWidth="2" strokeLinecap="round" />
        <circle cx="12" cy="19" r="1.5" fill={online ? "#22a15a" : "#d93636"} />
        {!online && <path d="M4 4l16 16" stroke="#d93636" strokeWidth="2" strokeLinecap="round" />}
      </svg>
      <HoverTip state={tip.state}>
        <span className="tip-dot" style={{ background: online ? "#22a15a" : "#d93636" }} />
        {online ? "Connected" : "Not Connected"}
      </HoverTip>
    </span>
  );
}

function DateChips() {
  const c = dateChips(useNowUntil(nextMinute));
  return (
    <span className="topbar-date" aria-label="Date and time">
      <span className="chip">{c.month}</span>
      <span className="chip">{c.day}</span>
      <span className="chip">
        {c.hour}:{c.minute}
      </span>
      <span className="chip">{c.weekday}</span>
    </span>
  );
}

function NextReminder() {
  const reminders = useReminderList();
  const now = useNowUntil((t) => nextReminderChange(reminders, t)).getTime();
  return (
    <Link to="/reminders" className="topbar-reminder">
      {nextReminderText(reminders, now)}
    </Link>
  );
}

function SquareLink({ to, label, short, icon, onChoose }: { to: string; label: string; short: string; icon: ReactNode; onChoose: (to: string) => void }) {
  return (
    <Tooltip content={label} side="bottom" delay={0}>
      <a
        href={`#${to}`}
        className="topbar-square-link"
        aria-label={label}
        onClick={(e) => {
          e.preventDefault();
          onChoose(to);
        }}
      >
        {icon}
        <span className="topbar-square-label" aria-hidden="true">
          {short}
        </span>
      </a>
    </Tooltip>
  );
}

/** The settings entry that is always in the bar. */
function SettingsEntry({ onChoose }: { onChoose: (to: string) => void }) {
  const onSettings = useLocation().pathname.startsWith("/settings");
  return (
    <Tooltip content="Settings" side="bottom" delay={0}>
      <a
        href="#/settings/general"
        className={`topbar-settings${onSettings ? " is-active" : ""}`}
        aria-label="Settings"
        aria-current={onSettings ? "page" : undefined}
        onClick={(e) => {
          e.preventDefault();
          onChoose("/settings/general");
        }}
      >
        <GearIcon size={20} />
      </a>
    </Tooltip>
  );
}

export interface TopbarProps {
  showBackButton?: boolean;
  onBack?: () => void;
}

export function Topbar({ showBackButton = false, onBack }: TopbarProps) {
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const [fading, setFading] = useState(false);
  const overBar = useRef(false);
  const overPanel = useRef(false);
  // After a choice the drop-down stays shut until the pointer has left the bar.
  const shutUntilLeave = useRef(false);
  const fadeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stopFade = () => {
    if (fadeTimer.current) clearTimeout(fadeTimer.current);
    fadeTimer.current = null;
    setFading(false);
  };
  const finishClose = () => {
    stopFade();
    setOpen(false);
  };
  const maybeClose = () => {
    if (overBar.current || overPanel.current || !open) return;
    setFading(true);
    if (fadeTimer.current) clearTimeout(fadeTimer.current);
    fadeTimer.current = setTimeout(finishClose, topbarTimings.fadeMaxMs);
  };
  useEffect(() => () => void (fadeTimer.current && clearTimeout(fadeTimer.current)), []);

  const choose = (to: string) => {
    shutUntilLeave.current = true;
    finishClose();
    navigate(to, { state: { fromMain: true } });
  };

  return (
    <header
      className="topbar"
      onMouseEnter={() => {
        overBar.current = true;
        if (shutUntilLeave.current) return;
        stopFade();
        setOpen(true);
      }}
      onMouseLeave={() => {
        overBar.current = false;
        shutUntilLeave.current = false;
        maybeClose();
      }}
    >
      <div className="topbar-row">
        <div className="topbar-left">
          <BackButton
            show={showBackButton}
            onBack={() => {
              shutUntilLeave.current = true;
              finishClose();
              onBack?.();
            }}
          />
          <ConnectionIcon />
          <DateChips />
        </div>
        <div className="topbar-center">
          <img src={LOGO} alt="" width={22} height={22} />
          <span className="topbar-name">Talvenor</span>
        </div>
        <div className="topbar-right">
          <NextReminder />
          <SettingsEntry onChoose={choose} />
        </div>
      </div>
      {open && (
        <div
          className={`topbar-dropdown${fading ? " is-fading" : ""}`}
          onMouseEnter={() => {
            overPanel.current = true;
            stopFade();
          }}
          onMouseLeave={() => {
            overPanel.current = false;
            maybeClose();
          }}
          onTransitionEnd={() => fading && finishClose()}
        >
          <SquareLink to="/settings/general" label="General settings" short="General" icon={<GearIcon size={22} />} onChoose={choose} />
          <SquareLink to="/settings/intelligence" label="Intelligence settings" short="Intelligence" icon={<SparkIcon size={22} />} onChoose={choose} />
        </div>
      )}
    </header>
  );
}

const LOGO =
  "data:image/svg+xml;utf8," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><rect width="32" height="32" rx="9" fill="#1e1f24"/><path d="M9 12h14M16 12v11" stroke="#fff" stroke-width="3" stroke-linecap="round"/></svg>',
  );

/** Visible only while offline. */
export function PageSyncStatusLine({ layout = "default" }: { layout?: "default" | "scratchpad" | "timer" }) {
  const { online } = useConnectivity();
  if (online) return null;
  return (
    <p className={`page-sync-status is-${layout}`} role="status" aria-live="polite">
      Changes will be synced when online.
    </p>
  );
}
