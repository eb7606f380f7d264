// Small controls shared by the settings pages and the tutorial: the floating drop-down panel, the
// input-device list cache, the device drop-down, switches and setting rows.
import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { invoke, isDesktopShell } from "../native/bridge";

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

// ---- drop-down panel ----
export function stageFactor(): number {
  return Math.min(window.innerWidth / 1440, window.innerHeight / 900);
}

export function DropdownPanel({
  anchor,
  open,
  onClose,
  width = 220,
  align = "right",
  children,
  label,
}: {
  anchor: RefObject<HTMLElement | null>;
  open: boolean;
  onClose: () => void;
  width?: number;
  align?: "right" | "left" | "stretch";
  children: ReactNode;
  label?: string;
}) {
  const panel = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ top: number; left: number; width: number; scale: number } | null>(null);
  const place = () => {
    const a = anchor.current;
    if (!a) return;
    const r = a.getBoundingClientRect();
    const f = stageFactor() || 1;
    let w = width * f;
    if (align === "stretch") w = Math.max(w, r.width);
    const left = align === "right" ? r.right - w : r.left;
    // Under the anchor; above it when the window has no room below.
    const h = panel.current?.offsetHeight ?? 0;
    let top = r.bottom + 6 * f;
    if (h > 0 && top + h > window.innerHeight && r.top - 6 * f - h >= 0) top = r.top - 6 * f - h;
    setPos((old) => (old && old.top === top && old.left === Math.max(0, left) && old.width === w ? old : { top, left: Math.max(0, left), width: w, scale: f }));
  };
  useLayoutEffect(() => {
    if (open && pos) place();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, pos === null]);
  useLayoutEffect(() => {
    if (!open) return;
    place();
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    const down = (e: MouseEvent) => {
      const t = e.target as Node;
      if (panel.current?.contains(t) || anchor.current?.contains(t)) return;
      onClose();
    };
    document.addEventListener("mousedown", down);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
      document.removeEventListener("mousedown", down);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  if (!open || !pos) return null;
  return createPortal(
    <div ref={panel} role="listbox" aria-label={label} className="dropdown-panel" style={{ position: "fixed", top: pos.top, left: pos.left, width: pos.width }}>
      {children}
    </div>,
    document.body,
  );
}

export function DropdownOption({ selected, onSelect, children, hint }: { selected: boolean; onSelect: () => void; children: ReactNode; hint?: string }) {
  return (
    <button type="button" role="option" aria-selected={selected} className={`dropdown-option${selected ? " is-selected" : ""}`} onClick={onSelect}>
      <span className="dropdown-option-label">{children}</span>
      {hint && <span className="dropdown-option-hint">{hint}</span>}
      {selected && <span className="dropdown-tick" aria-hidden="true">✓</span>}
    </button>
  );
}

export function DeviceDropdown({ devices, selectedId, label, onChoose }: { devices: AudioDevice[]; selectedId: string | null; label: string; onChoose: (id: string | null) => void }) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  const choose = (id: string | null) => {
    setOpen(false);
    onChoose(id);
  };
  return (
    <>
      <button ref={anchor} type="button" className="dropdown-button" aria-haspopup="listbox" aria-expanded={open} aria-label="Microphone" onClick={() => setOpen((o) => !o)}>
        <span>{label}</span> <span aria-hidden="true">▾</span>
      </button>
      <DropdownPanel anchor={anchor} open={open} onClose={() => setOpen(false)} label="Input devices">
        <DropdownOption selected={!selectedId} onSelect={() => choose(null)}>
          None
        </DropdownOption>
        {devices.length > 0 && <div className="dropdown-divider" role="separator" />}
        {devices.map((d) => (
          <DropdownOption key={d.id} selected={d.id === selectedId} onSelect={() => choose(d.id)}>
            {d.name}
          </DropdownOption>
        ))}
        {devices.length === 0 && <p className="dropdown-empty">No input devices found</p>}
      </DropdownPanel>
    </>
  );
}

export function Switch({ label, checked, onToggle, disabled, busy }: { label: string; checked: boolean; onToggle: () => void; disabled?: boolean; busy?: boolean }) {
  return (
    <button type="button" role="switch" aria-label={label} aria-checked={checked} aria-busy={busy || undefined} disabled={disabled} className={`switch${checked ? " is-on" : ""}`} onClick={onToggle}>
      <span className="switch-knob" />
    </button>
  );
}

export function SettingRow({ title, description, children }: { title: string; description?: ReactNode; children?: ReactNode }) {
  return (
    <section className="settings-card" aria-label={title}>
      <div className="settings-card-text">
        <h3>{title}</h3>
        {description !== undefined && <p className="settings-card-description">{description}</p>}
      </div>
      <div className="settings-card-control">{children}</div>
    </section>
  );
}

/** Modal shell with a dimmed backdrop and a fade-out before removal. */
export const FADE_MS = 220;
export function useFadingOpen(open: boolean): { mounted: boolean; visible: boolean } {
  const [mounted, setMounted] = useState(open);
  const [visible, setVisible] = useState(open);
  useEffect(() => {
    if (open) {
      setMounted(true);
      const r = requestAnimationFrame(() => setVisible(true));
      return () => cancelAnimationFrame(r);
    }
    setVisible(false);
    const t = setTimeout(() => setMounted(false), FADE_MS);
    return () => clearTimeout(t);
  }, [open]);
  return { mounted, visible };
}

export function Modal({ open, onClose, label, children, className = "", maxWidth }: { open: boolean; onClose: () => void; label: string; children: ReactNode; className?: string; maxWidth?: number }) {
  const { mounted, visible } = useFadingOpen(open);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (open) box.current?.focus();
  }, [open, mounted]);
  if (!mounted) return null;
  return createPortal(
    <div className={`modal-backdrop${visible ? " is-visible" : ""}`} onMouseDown={(e) => e.target === e.currentTarget && onClose()} style={{ transition: `opacity ${FADE_MS}ms` }}>
      <div ref={box} role="dialog" aria-modal="true" aria-label={label} tabIndex={-1} className={`modal ${className}`} style={{ maxWidth }}>
        {children}
      </div>
    </div>,
    document.body,
  );
}
