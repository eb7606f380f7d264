// Undo and redo of one page: a bounded list of snapshots (the page's HTML with its drawings, and its
// zoom) and the position in it. The editor takes a snapshot a little after the last edit, so a burst
// of typing is one step.

export const historyLimits = { snapshotAfterMs: 420, perPage: 80 };

export interface Snapshot {
  html: string;
  zoom: number;
}

export interface PageHistory {
  entries: Snapshot[];
  /** Index of the entry the page shows; -1 while empty. */
  pos: number;
}

export const emptyHistory = (): PageHistory => ({ entries: [], pos: -1 });

const same = (a: Snapshot | undefined, b: Snapshot) => !!a && a.html === b.html && a.zoom === b.zoom;

/** Adds a snapshot after the current one: equal to it, nothing changes; the redo part goes; at most 80. */
export function pushSnapshot(h: PageHistory, s: Snapshot): PageHistory {
  if (same(h.entries[h.pos], s)) return h;
  const entries = [...h.entries.slice(0, h.pos + 1), s];
  while (entries.length > historyLimits.perPage) entries.shift();
  return { entries, pos: entries.length - 1 };
}

export const canUndo = (h: PageHistory) => h.pos > 0;
export const canRedo = (h: PageHistory) => h.pos >= 0 && h.pos < h.entries.length - 1;

export function undoStep(h: PageHistory): { history: PageHistory; snapshot: Snapshot } | null {
  if (!canUndo(h)) return null;
  return { history: { ...h, pos: h.pos - 1 }, snapshot: h.entries[h.pos - 1] };
}

export function redoStep(h: PageHistory): { history: PageHistory; snapshot: Snapshot } | null {
  if (!canRedo(h)) return null;
  return { history: { ...h, pos: h.pos + 1 }, snapshot: h.entries[h.pos + 1] };
}
