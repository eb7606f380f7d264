// The main navigation column every application page composes.
import { useEffect } from "react";
import { NavLink, useLocation } from "react-router-dom";
import { Tooltip } from "../ui";

interface Entry {
  label: string;
  to: string;
  glyph: string;
}

export const SIDEBAR_ENTRIES: readonly Entry[] = [
  { label: "Home", to: "/", glyph: "M4 11l8-7 8 7v9h-5v-6h-6v6H4z" },
  { label: "Dictionary", to: "/dictionary", glyph: "M5 4h10a3 3 0 0 1 3 3v13H8a3 3 0 0 1-3-3zM5 17a3 3 0 0 1 3-3h10" },
  { label: "Reminders", to: "/reminders", glyph: "M6 17V11a6 6 0 0 1 12 0v6l2 2H4zM10 21h4" },
  { label: "Scratchpad", to: "/scratchpad", glyph: "M4 20l4-1 11-11-3-3L5 16zM14 6l3 3" },
  { label: "Timer", to: "/timer", glyph: "M12 8v5l3 2M9 2h6M12 22a8 8 0 1 0 0-16 8 8 0 0 0 0 16z" },
  { label: "Stopwatch", to: "/stopwatch", glyph: "M12 22a8 8 0 1 0 0-16 8 8 0 0 0 0 16zM12 10v4M10 2h4M19 5l-1.5 1.5" },
];
export const STATS_ENTRY: Entry = { label: "Statistics", to: "/stats", glyph: "M5 20V10M12 20V4M19 20v-7" };

/** The picture of an entry, active (filled) or inactive (outlined). */
export function sidebarPicture(glyph: string, active: boolean): string {
  const stroke = active ? "#ffffff" : "#4b505e";
  const bg = active ? '<rect x="-4" y="-4" width="32" height="32" rx="9" fill="#4352e0"/>' : "";
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="-4 -4 32 32">${bg}<path d="${glyph}" fill="none" stroke="${stroke}" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/></svg>`;
  return `data:image/svg+xml;utf8,${encodeURIComponent(svg)}`;
}

function preloadPictures() {
  for (const e of [...SIDEBAR_ENTRIES, STATS_ENTRY]) {
    for (const active of [true, false]) {
      const img = new Image();
      img.src = sidebarPicture(e.glyph, active);
    }
  }
}

// Each entry names itself at once in a tip at its right, on hover and on keyboard focus.
function ImageLink({ entry, label, className = "" }: { entry: Entry; label?: string; className?: string }) {
  const isActive = useLocation().pathname === entry.to;
  return (
    <Tooltip content={entry.label} side="right" delay={0} sideOffset={10}>
      <NavLink to={entry.to} end className={`sidebar-link${isActive ? " is-active" : ""} ${className}`.trim()} aria-label={label ?? entry.label}>
        <img src={sidebarPicture(entry.glyph, isActive)} alt="" width={44} height={44} draggable={false} />
        <span className="sidebar-label" aria-hidden="true">
          {entry.label}
        </span>
      </NavLink>
    </Tooltip>
  );
}

export function Sidebar() {
  const onStats = useLocation().pathname === STATS_ENTRY.to;
  useEffect(preloadPictures, []);
  return (
    <aside className="sidebar">
      <nav aria-label="Main navigation">
        <ul className="sidebar-list">
          {SIDEBAR_ENTRIES.map((e, i) => (
            <li key={e.to} className={i === 4 ? "sidebar-group-start" : undefined}>
              <ImageLink entry={e} />
            </li>
          ))}
        </ul>
      </nav>
      <ImageLink entry={STATS_ENTRY} className="sidebar-stats" label={onStats ? "Statistics (active)" : "Statistics"} />
    </aside>
  );
}
