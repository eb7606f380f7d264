// What the top bar shows: the date chips and the next reminder.
import { createContext, useContext } from "react";

export interface UpcomingReminder {
  label: string;
  /** Due time, milliseconds since the epoch. */
  at: number;
}

/** The reminders of the signed-in user's store; the store supplies them, the top bar reads them. */
export const RemindersContext = createContext<readonly UpcomingReminder[]>([]);
export const useReminderList = () => useContext(RemindersContext);

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

export interface DateChips {
  month: string;
  day: string;
  hour: string;
  minute: string;
  weekday: string;
}

export function dateChips(d: Date): DateChips {
  const h12 = d.getHours() % 12 === 0 ? 12 : d.getHours() % 12;
  return {
    month: MONTHS[d.getMonth()],
    day: String(d.getDate()),
    hour: String(h12).padStart(2, "0"),
    minute: String(d.getMinutes()).padStart(2, "0"),
    weekday: WEEKDAYS[d.getDay()],
  };
}

/** The time until a reminder in whole hours and minutes: "1m" under a minute, else "45m", "2h", "2h 5m". */
export function timeUntil(ms: number): string {
  if (ms < 60_000) return "1m";
  const minutes = Math.floor(ms / 60_000);
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  if (h === 0) return `${m}m`;
  return m === 0 ? `${h}h` : `${h}h ${m}m`;
}

/** The pill's text: the first reminder whose time lies after now, or "Nothing up next". */
export function nextReminderText(reminders: readonly UpcomingReminder[], now: number): string {
  const next = reminders
    .filter((r) => Number.isFinite(r.at) && r.at > now)
    .reduce<UpcomingReminder | null>((a, r) => (a === null || r.at < a.at ? r : a), null);
  return next ? `${next.label} in ${timeUntil(next.at - now)}` : "Nothing up next";
}
