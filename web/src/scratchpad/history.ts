// Undo and redo of one page: snapshots of its HTML, typing coalesced into one step, a bounded list.

export const historyLimits = { coalesceMs: 420, perPage: 80 };

export interface PageHistory {
  past: string[];
  future: string[];
  lastAt: number;
}

export const emptyHistory = (): PageHistory => ({ past: [], future: [], lastAt: -Infinity });

/** Records the state before a change; changes within the coalescing time join the step already taken. */
export function recordSnapshot(h: PageHistory, before: string, now: number): PageHistory {
  if (now - h.lastAt < historyLimits.coalesceMs && h.past.length > 0) return { ...h, future: [], lastAt: now };
  const past = [...h.past, before];
  while (past.length > historyLimits.perPage) past.shift();
  return { past, future: [], lastAt: now };
}

export function undo(h: PageHistory, current: string): { history: PageHistory; html: string } | null {
  if (h.past.length === 0) return null;
  const html = h.past[h.past.length - 1];
  return { history: { past: h.past.slice(0, -1), future: [current, ...h.future], lastAt: -Infinity }, html };
}

export function redo(h: PageHistory, current: string): { history: PageHistory; html: string } | null {
  if (h.future.length === 0) return null;
  const [html, ...rest] = h.future;
  return { history: { past: [...h.past, current], future: rest, lastAt: -Infinity }, html };
}
