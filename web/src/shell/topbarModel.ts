// What the top bar shows: the date chips and the next reminder.
import { createContext, useContext } from "react";
import { formatTimeUntil, nextReminder, reminderDateParts, type DateParts } from "../tools/time";

export interface UpcomingReminder {
  label: string;
  /** Due time, milliseconds since the epoch. */
  at: number;
}

/** The reminders of the signed-in user's store; the store supplies them, the top bar reads them. */
export const RemindersContext = createContext<readonly UpcomingReminder[]>([]);
export const useReminderList = () => useContext(RemindersContext);

export type DateChips = DateParts;
export const dateChips = reminderDateParts;

/** The time until a reminder in whole hours and minutes: "1m" under a minute, else "45m", "2h", "2h 5m". */
export const timeUntil = (ms: number): string => formatTimeUntil(ms, 0);

/**
 * When the pill's text next changes after `now`: when the time left drops under the next whole minute (the
 * countdown is in whole minutes), or in the last minute the reminder's own time, when the one after it
 * takes its place.
 * Infinity with no reminder ahead.
 */
export function nextReminderChange(reminders: readonly UpcomingReminder[], now: number): number {
  const next = nextReminder(reminders, now);
  if (!next) return Infinity;
  const left = next.at - now;
  return left < 60_000 ? next.at : now + (left % 60_000) + 1;
}

/** The pill's text: the first reminder whose time lies after now, or "Nothing up next". */
export function nextReminderText(reminders: readonly UpcomingReminder[], now: number): string {
  const next = nextReminder(reminders, now);
  return next ? `${next.label} in ${formatTimeUntil(next.at, now)}` : "Nothing up next";
}
