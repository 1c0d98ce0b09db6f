// How the history is laid out in time: the day separators between messages of different local
// days, and the grouping of consecutive messages of one author sent within a few minutes (drawn
// with one avatar and header).

import type { Message } from "../protocol/records";

// A message continues its predecessor's group when sent by the same author less than this after it.
export const kGroupGapMs = 5 * 60_000;

// The local calendar day of an instant as a comparable key ("" for an unreadable time).
export function dayKey(time: string): string {
  const date = new Date(time);
  if (Number.isNaN(date.getTime())) return "";
  return `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`;
}

// The separator's label for the day of `time` seen at `now`: "Сегодня", "Вчера", else the date in
// Russian ("3 марта", with the year when it is not the current one); "" for an unreadable time.
export function dayLabel(time: string, now: Date): string {
  const date = new Date(time);
  if (Number.isNaN(date.getTime())) return "";
  const key = dayKey(time);
  if (key === dayKey(now.toISOString())) return "Сегодня";
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1, 12);
  if (key === dayKey(yesterday.toISOString())) return "Вчера";
  const format = date.getFullYear() !== now.getFullYear() ? withYear() : withoutYear();
  return format.format(date).replace(/\s*г\.$/, "");
}

// Made on first use and kept: a formatter costs far more than a date it formats.
let dayMonth: Intl.DateTimeFormat | null = null;
let dayMonthYear: Intl.DateTimeFormat | null = null;
function withoutYear(): Intl.DateTimeFormat {
  dayMonth ??= new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long" });
  return dayMonth;
}
function withYear(): Intl.DateTimeFormat {
  dayMonthYear ??= new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long", year: "numeric" });
  return dayMonthYear;
}

type Timed = Pick<Message, "author" | "name" | "mine" | "time">;

// Who wrote a message, for grouping: the author id, or the shown name when the server sent none.
function authorKey(m: Timed): string {
  return `${m.mine ? "1" : "0"}\n${m.author !== "" ? m.author : m.name}`;
}

// Whether `current` is drawn as a continuation of `previous` (no avatar or header of its own):
// the same author, the same local day, sent at most kGroupGapMs later (never earlier).
export function continuesGroup(previous: Timed | null, current: Timed): boolean {
  if (previous === null) return false;
  if (authorKey(previous) !== authorKey(current)) return false;
  const a = Date.parse(previous.time);
  const b = Date.parse(current.time);
  if (!Number.isFinite(a) || !Number.isFinite(b)) return false;
  const gap = b - a;
  return gap >= 0 && gap < kGroupGapMs && dayKey(previous.time) === dayKey(current.time);
}

// One row of the drawn history: a message (grouped or not) or the day separator before it.
export type TimelineRow =
  | { kind: "day"; key: string; label: string }
  | { kind: "message"; message: Message; olderFile: boolean; grouped: boolean };

// The rows for the older file message (if any) followed by the loaded messages: a separator
// before the first message of each local day, grouping within a day. The older file message
// stands apart from the loaded pages, so nothing groups with it.
export function timeline(olderFile: Message | null, messages: readonly Message[], now: Date): TimelineRow[] {
  const rows: TimelineRow[] = [];
  let lastDay: string | null = null;
  const addDay = (m: Message) => {
    const day = dayKey(m.time);
    if (day === lastDay || day === "") return false;
    lastDay = day;
    rows.push({ kind: "day", key: `day-${m.id}`, label: dayLabel(m.time, now) });
    return true;
  };
  if (olderFile) {
    addDay(olderFile);
    rows.push({ kind: "message", message: olderFile, olderFile: true, grouped: false });
  }
  let previous: Message | null = null;
  for (const m of messages) {
    const newDay = addDay(m);
    rows.push({ kind: "message", message: m, olderFile: false, grouped: !newDay && continuesGroup(previous, m) });
    previous = m;
  }
  return rows;
}
