// The settings area of the main window: layout, general page and intelligence page.
import { useEffect, useRef, useState } from "react";
import { ReleaseNotesModal, type ReleaseInfo as ModalReleaseInfo } from "../updates/ReleaseNotesModal";
import { Link, Outlet, useLocation, useNavigate } from "react-router-dom";
import { invoke } from "../native/bridge";
import { useAuth } from "../auth/AuthProvider";
import { ChangePasswordDialog, DeleteAccountDialog } from "../auth/AccountDialogs";
import { uiSettings } from "../backend/config";
import { useSettings } from "./SettingsProvider";
import { HotkeyRecordingDialog } from "./HotkeyRecordingDialog";
import { Topbar } from "../shell/Topbar";
import { Button, Dialog, GearIcon, SparkIcon } from "../ui";
import { Choice, ChoiceItem, DeviceDropdown, SettingRow, Switch, deviceLabel, openExternal, useInputDevices, useRecordInteraction } from "./controls";
import { useTrayHost } from "./trayHost";
import { SPEECH_LANGUAGES, TONE_CHANNELS, chordText, normalizeSpeechLanguage, speechLanguageLabel, type DictationalTone, type HotkeyPair, type Tone } from "./model";
import "./settings.css";

// ---- layout ----
const NAV = [
  { label: "General", to: "/settings/general", icon: <GearIcon /> },
  { label: "Intelligence", to: "/settings/intelligence", icon: <SparkIcon /> },
];

export function SettingsLayout() {
  const location = useLocation();
  const navigate = useNavigate();
  const enter = (location.state as { fromMain?: boolean } | null)?.fromMain ? "settings-enter" : "settings-idle";
  return (
    <div className="settings-page">
      <Topbar showBackButton onBack={() => navigate("/", { state: { fromSettings: true } })} />
      <div className="settings-body">
        <nav className="settings-nav" style={{ width: 264 }} aria-label="Settings">
          {NAV.map((n) => (
            <Link key={n.to} to={n.to} className={`settings-nav-item${location.pathname === n.to ? " is-active" : ""}`} aria-current={location.pathname === n.to ? "page" : undefined}>
              <span className="settings-nav-icon">{n.icon}</span>
              {n.label}
            </Link>
          ))}
          <Link
            to="/settings/feedback"
            className={`settings-nav-feedback${location.pathname === "/settings/feedback" ? " is-active" : ""}`}
            aria-current={location.pathname === "/settings/feedback" ? "page" : undefined}
          >
            Feedback
          </Link>
        </nav>
        <main key={location.pathname} className={`settings-content ${enter}`} tabIndex={-1}>
          <div className="settings-column">
            <Outlet />
          </div>
        </main>
      </div>
    </div>
  );
}

// ---- general page ----
type ReleaseInfo = Omit<ModalReleaseInfo, "showPostUpdateAck">;


type Slot = "assistant" | "dictation" | "repaste";
const SLOT_DIALOG: Record<Slot, { title: string; hint: string }> = {
  assistant: { title: "Assistant Hotkey", hint: "Hold this chord to talk to Assistant mode." },
  dictation: { title: "Direct Dictation Hotkey", hint: 'Pressing this records and types via cloud dictation, skipping the "talvenor" check entirely.' },
  repaste: {
    title: "Repaste / Review Last Interaction",
    hint: "Tapping this re-types your last dictation, or re-shows your last assistant answer. Actions (reminders, timers, etc.) cannot be repasted.",
  },
};

export function GeneralSettingsPage() {
  const s = useSettings();
  const { session, user, signOut } = useAuth();
  const record = useRecordInteraction();
  const { settings, loaded } = s;
  const [slot, setSlot] = useState<Slot | null>(null);
  const [dialog, setDialog] = useState<"logout" | "password" | "delete" | "release" | null>(null);
  const [release, setRelease] = useState<ReleaseInfo | null>(null);
  const micRef = useRef(settings.micDeviceId);
  micRef.current = settings.micDeviceId;
  const updateMicRef = useRef(s.updateMicDevice);
  updateMicRef.current = s.updateMicDevice;
  const { devices, error: deviceError } = useInputDevices((id) => {
    if (id !== micRef.current) void updateMicRef.current(id);
  });

  useEffect(() => {
    if (!loaded) return;
    invoke<string | null>("get_selected_input_device").then(
      (id) => {
        if (typeof id === "string" && id !== micRef.current) void updateMicRef.current(id);
      },
      () => {},
    );
  }, [loaded]);

  useEffect(() => {
    invoke<Partial<ReleaseInfo>>("get_release_info")
      .then((r) => setRelease({ version: String(r?.version ?? ""), notes: String(r?.notes ?? ""), docLink: String(r?.docLink ?? "") }))
      .catch(() =>
        invoke<string>("get_app_version")
          .then((v) => setRelease({ version: String(v), notes: "", docLink: "" }))
          .catch((e) => console.error("Failed to load build version:", e)),
      );
  }, []);

  // The native hotkeys stay suspended while a recording dialog is open.
  const captureRef = useRef(s.setHotkeyCaptureMode);
  captureRef.current = s.setHotkeyCaptureMode;
  useEffect(() => {
    if (slot) {
      void captureRef.current(true);
      return () => void captureRef.current(false);
    }
  }, [slot]);

  const ops: Record<Slot, { pair: HotkeyPair | null; update: (p: HotkeyPair) => Promise<void>; clear: () => Promise<void> }> = {
    assistant: { pair: settings.assistantHotkey, update: s.updateAssistantHotkey, clear: s.clearAssistantHotkey },
    dictation: { pair: settings.dictationHotkey, update: s.updateDictationHotkey, clear: s.clearDictationHotkey },
    repaste: { pair: settings.repasteHotkey, update: s.updateRepasteHotkey, clear: s.clearRepasteHotkey },
  };
  const hotkeyRow = (key: Slot, title: string, lead: string) => (
    <SettingRow title={title} description={lead + chordText(ops[key].pair)}>
      {ops[key].pair && (
        <Button variant="ghost" size="sm" onClick={() => void ops[key].clear().then(record, () => {})}>
          Clear
        </Button>
      )}
      <Button size="sm" onClick={() => setSlot(key)}>
        Edit
      </Button>
    </SettingRow>
  );
  const assistantFirst = settings.assistantHotkey?.[0]?.trim();
  const email = session?.user?.email?.trim();
  const trayHost = useTrayHost();
  const toggle = (key: "launchOnStartup" | "minimizeToTray", v: boolean) => {
    record();
    void s.setBoolSetting(key, v);
  };

  return (
    <div className="settings-general">
      <h1>General Settings</h1>
      <SettingRow title="Current account" description={email || "Signed in"}>
        <Button size="sm" onClick={() => setDialog("logout")}>
          Log out
        </Button>
      </SettingRow>
      {hotkeyRow("assistant", "Assistant Hotkey", "Directly use Assistant mode. ")}
      {hotkeyRow("dictation", "Dictation Hotkey", "Directly use Dictation mode. ")}
      {hotkeyRow("repaste", "Repaste / Review Last Interaction", "Re-type the last dictation or re-show the last answer. ")}
      <SettingRow
        title="Type Assistant Response"
        description="Type the Assistant's last reply directly into the focused textbox. Triggered via pressing the first key of the last Assistant hotkey used, within 2 seconds of the notification."
      >
        <Button size="sm" disabled>
          {assistantFirst ? `Set to ${assistantFirst}` : "Set Assistant hotkey first"}
        </Button>
      </SettingRow>
      <SettingRow
        title="Hold to Record"
        description="When on, recording continues after you release the shortcut; tap it again to stop. When off, hold the shortcut to record and release it to stop."
      >
        <Switch
          label="Hold to Record"
          checked={settings.holdToRecord !== false}
          disabled={s.holdToRecordPending}
          busy={s.holdToRecordPending}
          onToggle={() => {
            record();
            void s.setBoolSetting("holdToRecord", !(settings.holdToRecord !== false));
          }}
        />
      </SettingRow>
      <SettingRow
        title="Microphone"
        description={deviceError ? <span role="alert">{deviceError}</span> : "Input device for voice recording"}
      >
        <DeviceDropdown
          devices={devices}
          selectedId={settings.micDeviceId}
          label={loaded ? deviceLabel(settings.micDeviceId, devices) : " "}
          onChoose={(id) => {
            record();
            void s.updateMicDevice(id);
          }}
        />
      </SettingRow>
      <SettingRow title="Launch on Startup" description="Automatically launch on startup">
        <Switch label="Launch on Startup" checked={settings.launchOnStartup} onToggle={() => toggle("launchOnStartup", !settings.launchOnStartup)} />
      </SettingRow>
      <SettingRow
        title="Minimize to System Tray"
        description={
          trayHost === false
            ? "Minimize to system tray when you close the main window. This desktop shows no tray icons, so closing the window minimizes it to the taskbar instead and Talvenor keeps running."
            : "Minimize to system tray when you close the main window"
        }
      >
        <Switch label="Minimize to System Tray" checked={settings.minimizeToTray} onToggle={() => toggle("minimizeToTray", !settings.minimizeToTray)} />
      </SettingRow>
      <SettingRow
        title="Current Build"
        description={
          release ? (
            <span data-testid="build-version">
              {release.version}
              {release.docLink.trim() && (
                <>
                  {" | "}
                  <a className="settings-link" href={release.docLink} onClick={(e) => (e.preventDefault(), openExternal(release.docLink))}>
                    Read Documentation
                  </a>
                </>
              )}
            </span>
          ) : (
            "Loading…"
          )
        }
      >
        <Button
          size="sm"
          disabled={!release}
          onClick={() => {
            record();
            setDialog("release");
          }}
        >
          View
        </Button>
      </SettingRow>
      <SettingRow title="Current Password" description="Passwords are not stored on this device. We'll email you a reset code.">
        <Button
          size="sm"
          onClick={() => {
            record();
            setDialog("password");
          }}
        >
          Change
        </Button>
      </SettingRow>
      <div className="settings-footer">
        <Button variant="secondary" onClick={() => setDialog("logout")}>
          Log Out
        </Button>
        <Button
          variant="destructive"
          onClick={() => {
            record();
            setDialog("delete");
          }}
        >
          Delete Account
        </Button>
      </div>

      {(["assistant", "dictation", "repaste"] as Slot[]).map((k) => (
        <HotkeyRecordingDialog
          key={k}
          open={slot === k}
          title={SLOT_DIALOG[k].title}
          hint={SLOT_DIALOG[k].hint}
          onClose={() => setSlot(null)}
          onConfirm={async (pair) => {
            await ops[k].update(pair);
            record();
          }}
        />
      ))}
      <Dialog
        fitToViewport
        open={dialog === "logout"}
        onClose={() => setDialog(null)}
        title="Log out of Talvenor?"
        actions={
          <>
            <Button variant="secondary" onClick={() => setDialog(null)}>
              Cancel
            </Button>
            <Button
              variant="destructive"
              onClick={() => {
                setDialog(null);
                void signOut();
              }}
            >
              Yes, log out
            </Button>
          </>
        }
      >
        <p>You will be logged out of all sessions on every device. You'll need to sign in again to continue using the app.</p>
      </Dialog>
      <ReleaseNotesModal
        open={dialog === "release"}
        variant="settings"
        releaseInfo={release ? { ...release, showPostUpdateAck: false } : null}
        onClose={() => setDialog(null)}
      />
      <ChangePasswordDialog open={dialog === "password"} email={user?.email ?? ""} onClose={() => setDialog(null)} />
      <DeleteAccountDialog open={dialog === "delete"} email={user?.email ?? ""} user={user} accessToken={session?.access_token ?? null} onClose={() => setDialog(null)} />
    </div>
  );
}

// ---- intelligence page ----
const CHANNEL_INFO: Record<(typeof TONE_CHANNELS)[number], { title: string; subtitle: string }> = {
  messaging: { title: "Messaging", subtitle: "Discord, WhatsApp, iMessage…" },
  workApps: { title: "Work apps", subtitle: "Cursor, Slack, Teams, Notion…" },
  email: { title: "Email", subtitle: "Gmail, Outlook, mail clients…" },
};
const TONE_DESCRIPTIONS: Record<Tone, string> = {
  Informal: "childish texting — no caps & punctuation, best for messaging friends",
  Casual: "laid back — lighter caps & punctuation, best for casual conversations",
  Formal: "professional - strict formatting & no jargon, best for formal writings",
};
const CONVERSATIONAL: { tone: string; hint: string }[] = [
  { tone: "Formal", hint: "no jargon, strictly to the point" },
  { tone: "Informal", hint: "no caps & punctuation" },
  { tone: "Casual", hint: "lighter caps and punctuation" },
];
const PROCESSORS = [
  { name: "Standard", hint: "Cheaper default models. One action per turn." },
  { name: "Enhanced", hint: "Higher-quality models + screen/selection context." },
] as const;
const STEP_MS = 110;

function ToneDialog({ open, tones, onClose, onConfirm }: { open: boolean; tones: DictationalTone; onClose: () => void; onConfirm: (t: DictationalTone) => void }) {
  const [work, setWork] = useState<DictationalTone>(tones);
  const [channel, setChannel] = useState<(typeof TONE_CHANNELS)[number] | null>(null);
  const [fading, setFading] = useState(false);
  useEffect(() => {
    if (open) {
      setWork(tones);
      setChannel(null);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  const step = (fn: () => void) => {
    setFading(true);
    setTimeout(() => {
      fn();
      setFading(false);
    }, STEP_MS);
  };
  const changed = TONE_CHANNELS.some((c) => work[c] !== tones[c]);
  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="Dictational Tone"
      width={680}
      className="tone-dialog"
      actions={
        <>
          <Button variant="secondary" onClick={onClose}>
            Cancel
          </Button>
          <Button
            variant="primary"
            disabled={!changed}
            onClick={() => {
              onConfirm(work);
              onClose();
            }}
          >
            Confirm
          </Button>
        </>
      }
    >
      <div className={`tone-step${fading ? " is-fading" : ""}`} style={{ transition: `opacity ${STEP_MS}ms` }}>
        {channel === null ? (
          <div className="tone-cards">
            {TONE_CHANNELS.map((c) => (
              <button key={c} type="button" className="tone-card" aria-label={CHANNEL_INFO[c].title} onClick={() => step(() => setChannel(c))}>
                <strong>{CHANNEL_INFO[c].title}</strong>
                <span className="tone-card-subtitle">{CHANNEL_INFO[c].subtitle}</span>
                <em className="tone-card-value" data-testid={`tone-${c}`}>
                  {work[c]}
                </em>
              </button>
            ))}
          </div>
        ) : (
          <div className="tone-choices" role="radiogroup" aria-label={CHANNEL_INFO[channel].title}>
            <Button variant="ghost" size="sm" className="tone-back" onClick={() => step(() => setChannel(null))}>
              Back
            </Button>
            {(["Informal", "Casual", "Formal"] as Tone[]).map((t) => (
              <button
                key={t}
                type="button"
                role="radio"
                aria-checked={work[channel] === t}
                className={`tone-choice${work[channel] === t ? " is-selected" : ""}`}
                onClick={() => {
                  const c = channel;
                  step(() => {
                    setWork((w) => ({ ...w, [c]: t }));
                    setChannel(null);
                  });
                }}
              >
                <strong>{t}</strong> <span>{TONE_DESCRIPTIONS[t]}</span>
              </button>
            ))}
          </div>
        )}
      </div>
    </Dialog>
  );
}

const ENHANCED_ITEMS = [
  "Everything Standard can",
  "Inspect your primary screen on request to explain visible content and interface elements.",
  "Read selected text to answer questions about it, explain it, summarize it, or rewrite it.",
  "Use available text in the focused textbox as Assistant context, even when nothing is selected.",
  "Combine multiple supported actions in one request, or answer a question while performing an action.",
  "Use Enhanced fallback transcription and text processing when live processing is unavailable.",
];

function EnhancedDialog({ open, onClose, onContinue }: { open: boolean; onClose: () => void; onContinue: () => void }) {
  const privacy = uiSettings.privacyUrl || "#";
  const [tip, setTip] = useState<{ x: number; y: number } | null>(null);
  const [tipShown, setTipShown] = useState(false);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const show = (x: number, y: number) => {
    if (hideTimer.current) clearTimeout(hideTimer.current);
    setTip({ x, y });
    setTipShown(true);
  };
  const hide = () => {
    hideTimer.current = setTimeout(() => setTipShown(false), 150);
  };
  const tipStyle = (): React.CSSProperties => {
    if (!tip) return {};
    const left = Math.min(Math.max(12, tip.x + 8), window.innerWidth - 12 - 320);
    return { position: "fixed", left, top: tip.y > 220 ? undefined : tip.y + 8, bottom: tip.y > 220 ? window.innerHeight - tip.y + 8 : undefined, maxHeight: window.innerHeight - 24, overflowY: "auto", transition: "opacity 180ms" };
  };
  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="By opting into Enhanced…"
      className="enhanced-dialog"
      width={500}
      actions={
        <>
          {uiSettings.privacyUrl && (
            <Button variant="secondary" onClick={() => openExternal(uiSettings.privacyUrl)}>
              Read Privacy Policy
            </Button>
          )}
          <Button
            variant="primary"
            onClick={() => {
              onClose();
              onContinue();
            }}
          >
            Continue with Enhanced
          </Button>
        </>
      }
    >
      <p>
        You agree to our{" "}
        <a className="settings-link" href={privacy} onClick={(e) => (e.preventDefault(), openExternal(privacy))}>
          Privacy Policy
        </a>
        .
        <br />
        <br />
        This agent may automatically process text, selections, screen context etc. as it requires — however, this data is not used for anything else by us (e.g. training models), and is ephemeral.
      </p>
      <button
        type="button"
        className="ui-button ui-button--link enhanced-what"
        onMouseMove={(e) => show(e.clientX, e.clientY)}
        onMouseLeave={hide}
        onFocus={(e) => {
          const r = e.currentTarget.getBoundingClientRect();
          show(r.left, r.bottom);
        }}
        onBlur={hide}
      >
        What can Enhanced do?
      </button>
      {tipShown && (
        <div role="tooltip" className="enhanced-tooltip" style={tipStyle()}>
          <p>
            <mark>Enhanced</mark> can:
          </p>
          <ul>
            {ENHANCED_ITEMS.map((i) => (
              <li key={i}>{i}</li>
            ))}
          </ul>
        </div>
      )}
    </Dialog>
  );
}

export function IntelligenceSettingsPage() {
  const s = useSettings();
  const record = useRecordInteraction();
  const { settings } = s;
  const [toneOpen, setToneOpen] = useState(false);
  const [enhancedOpen, setEnhancedOpen] = useState(false);
  const lang = normalizeSpeechLanguage(settings.speechLanguage);
  const sw = (key: "autoReplaceKeywords" | "autoDictationFormatting" | "indexRecentInteractions" | "indexScratchpad", title: string, description: string) => (
    <SettingRow title={title} description={description}>
      <Switch
        label={title}
        checked={settings[key] === true}
        onToggle={() => {
          record();
          void s.setBoolSetting(key, !settings[key]);
        }}
      />
    </SettingRow>
  );
  return (
    <div className="settings-intelligence">
      <h1>Intelligence Settings</h1>
      <SettingRow title="Dictational Tone" description="How the app dictates">
        <Button size="sm" onClick={() => setToneOpen(true)}>
          Edit
        </Button>
      </SettingRow>
      <SettingRow title="Conversational Tone" description="How the app talks to you">
        <Choice label="Conversational Tone" value={settings.conversationalTone}>
          {CONVERSATIONAL.map((c) => (
            <ChoiceItem
              key={c.tone}
              checked={settings.conversationalTone === c.tone}
              hint={c.hint}
              onSelect={() => {
                record();
                s.updateConversationalTone(c.tone);
              }}
            >
              {c.tone}
            </ChoiceItem>
          ))}
        </Choice>
      </SettingRow>
      {sw("autoReplaceKeywords", "Auto Replace Keywords", "When dictating, automatically substitute in values from your Dictionary when a keyword or placeholder is spoken")}
      {sw(
        "autoDictationFormatting",
        "Auto Dictation Formatting",
        "Automatically format dictated text into paragraphs, new lines and line gaps depending on speech context. Manually dictated voice commands work regardless.",
      )}
      {sw("indexRecentInteractions", "Index Recent Interactions", "Allow Assistant to index recent interactions. Useful for immediate recalling.")}
      {sw("indexScratchpad", "Index Scratchpad", "Allow Assistant to index the current scratchpad page. Useful for questions about your notes.")}
      <SettingRow
        title="Speech Language"
        description="Select what language you mainly speak in. This is an optimization setting that helps us compute faster, but won't literally lock you out of speaking every other language."
      >
        <Choice label="Speech Language" value={speechLanguageLabel(settings.speechLanguage)} maxHeight={240}>
          {SPEECH_LANGUAGES.map((l) => (
            <ChoiceItem
              key={l.code}
              checked={l.code === lang}
              onSelect={() => {
                record();
                s.updateSpeechLanguage(l.code);
              }}
            >
              {l.label}
            </ChoiceItem>
          ))}
        </Choice>
      </SettingRow>
      <SettingRow title="Processing Model" description="Select what model you want Assistant to run on. Enhanced powers way more model capabilities.">
        <Choice label="Processing Model" value={settings.processor} width={260}>
          {PROCESSORS.map((p) => (
            <ChoiceItem
              key={p.name}
              checked={settings.processor === p.name}
              hint={p.hint}
              onSelect={() => {
                if (p.name === "Enhanced" && settings.processor !== "Enhanced") {
                  setEnhancedOpen(true);
                  return;
                }
                record();
                void s.updateProcessor(p.name);
              }}
            >
              {p.name}
            </ChoiceItem>
          ))}
        </Choice>
      </SettingRow>
      <ToneDialog
        open={toneOpen}
        tones={settings.dictationalTone}
        onClose={() => setToneOpen(false)}
        onConfirm={(t) => {
          record();
          s.updateDictationalTone(t);
        }}
      />
      <EnhancedDialog
        open={enhancedOpen}
        onClose={() => setEnhancedOpen(false)}
        onContinue={() => {
          void s.updateProcessor("Enhanced");
          record();
        }}
      />
    </div>
  );
}
