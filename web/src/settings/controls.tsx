// Small controls shared by the settings pages and the tutorial: the input-device list cache, the
// drop-downs (the design system's menu), switches and setting rows.
import { createContext, useContext, useEffect, useId, useRef, useState, type ReactNode } from "react";
import { invoke, isDesktopShell, listen } from "../native/bridge";
import { Card, Menu, MenuItem, MenuNote, MenuSeparator, MenuTriggerButton, Switch as UiSwitch } from "../ui";

export { stageFactor } from "../ui";

export interface AudioDevice {
  id: string;
  name: string;
}

// ---- input-device list cache (module-wide) ----
let cachedDevices: AudioDevice[] = [];
let devicesLoaded = false;
export const deviceCache = {
  get: () => cachedDevices,
  loaded: () => devicesLoaded,
  set(list: AudioDevice[]) {
    cachedDevices = Array.isArray(list) ? list.filter((d) => d && typeof d.id === "string") : [];
    devicesLoaded = true;
  },
  resetForTests() {
    cachedDevices = [];
    devicesLoaded = false;
  },
};

/**
 * The input devices: the cached list, loaded once from the native side, then kept current by
 * "audio-devices-changed". `onSelected` hears the device the native side reports as selected.
 */
export function useInputDevices(onSelected?: (id: string | null) => void): { devices: AudioDevice[]; loaded: boolean; error: string | null } {
  const [state, setState] = useState(() => ({ devices: deviceCache.get(), loaded: deviceCache.loaded(), error: null as string | null }));
  const onSelectedRef = useRef(onSelected);
  onSelectedRef.current = onSelected;

  useEffect(() => {
    const fresh = () => setState({ devices: deviceCache.get(), loaded: true, error: null });
    if (!deviceCache.loaded()) {
      invoke<AudioDevice[]>("list_input_devices").then(
        (list) => {
          deviceCache.set(list);
          fresh();
        },
        (e) => {
          console.error("Failed to list input devices:", e);
          setState((s) => ({ ...s, error: String(e) }));
        },
      );
    }
    return listen<{ devices?: AudioDevice[]; selectedId?: string | null }>("audio-devices-changed", (e) => {
      if (Array.isArray(e.payload?.devices)) {
        deviceCache.set(e.payload.devices);
        fresh();
      }
      if (e.payload && "selectedId" in e.payload) onSelectedRef.current?.(e.payload.selectedId ?? null);
    });
  }, []);

  return state;
}

export function deviceLabel(id: string | null | undefined, list: AudioDevice[]): string {
  if (!id) return "None";
  return list.find((d) => d.id === id)?.name ?? cachedDevices.find((d) => d.id === id)?.name ?? "None";
}

// ---- links and interaction counting ----
export function openExternal(url: string): void {
  if (!url || url === "#") return;
  if (isDesktopShell()) invoke("plugin:opener|open_url", { url }).catch((e) => console.error("Failed to open link:", e));
  else window.open(url, "_blank", "noopener");
}

/** Counts one user interaction in the usage metrics; the metrics store provides it when mounted. */
export const RecordInteractionContext = createContext<() => void>(() => {});
export const useRecordInteraction = () => useContext(RecordInteractionContext);

// ---- drop-downs ----

/**
 * A select-like drop-down: a button showing the current value that opens a menu of choices under it
 * (right-aligned, 220 px times the stage factor unless told otherwise). Escape, a press outside and
 * a choice close it.
 */
export function Choice({
  label,
  value,
  children,
  width = 220,
  maxHeight,
  menuLabel,
}: {
  label: string;
  value: ReactNode;
  children: ReactNode;
  width?: number;
  maxHeight?: number;
  menuLabel?: string;
}) {
  return (
    <Menu label={menuLabel ?? label} width={width} maxHeight={maxHeight} trigger={<MenuTriggerButton label={label}>{value}</MenuTriggerButton>}>
      {children}
    </Menu>
  );
}

export { MenuItem as ChoiceItem };

export function DeviceDropdown({ devices, selectedId, label, onChoose }: { devices: AudioDevice[]; selectedId: string | null; label: string; onChoose: (id: string | null) => void }) {
  return (
    <Choice label="Microphone" menuLabel="Input devices" value={label} width={260}>
      <MenuItem checked={!selectedId} onSelect={() => onChoose(null)}>
        None
      </MenuItem>
      {devices.length > 0 && <MenuSeparator />}
      {devices.map((d) => (
        <MenuItem key={d.id} checked={d.id === selectedId} onSelect={() => onChoose(d.id)}>
          {d.name}
        </MenuItem>
      ))}
      {devices.length === 0 && <MenuNote>No input devices found</MenuNote>}
    </Choice>
  );
}

export function Switch({ label, checked, onToggle, disabled, busy, describedBy }: { label: string; checked: boolean; onToggle: () => void; disabled?: boolean; busy?: boolean; describedBy?: string }) {
  return <UiSwitch label={label} checked={checked} onToggle={onToggle} disabled={disabled} busy={busy} describedBy={describedBy} />;
}

/** One settings card: a title, a grey description and the card's controls at the right. */
export function SettingRow({ title, description, children, tone }: { title: string; description?: ReactNode; children?: ReactNode; tone?: "danger" }) {
  const id = useId();
  return (
    <Card as="section" padding="sm" className={`settings-card${tone ? ` is-${tone}` : ""}`} aria-label={title}>
      <div className="settings-card-text">
        <h3 id={`${id}-title`}>{title}</h3>
        {description !== undefined && (
          <p className="settings-card-description" id={`${id}-desc`}>
            {description}
          </p>
        )}
      </div>
      <div className="settings-card-control">{children}</div>
    </Card>
  );
}
