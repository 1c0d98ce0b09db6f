// Presence texts of friends and members, and the count texts of the friends view.

import { gameName } from "./lists";

export interface PresenceInput {
  online: boolean;
  away: boolean;
  lastSeenAt?: string;
  steamGame?: unknown;
}

const kMinuteMs = 60000;

function validTime(text: string | undefined): number | null {
  if (typeof text !== "string" || text === "") return null;
  const t = Date.parse(text);
  return Number.isFinite(t) ? t : null;
}

function two(n: number): string {
  return String(n).padStart(2, "0");
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// "Был(а) в сети сегодня в 09:05", "… вчера в …" or "… 03.04.2026 в …"; "Не в сети" without a time.
export function lastSeenText(lastSeenAt: string | undefined, now: Date): string {
  const t = validTime(lastSeenAt);
  if (t === null) return "Не в сети";
  const seen = new Date(t);
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  let day: string;
  if (sameDay(seen, now)) day = "сегодня";
  else if (sameDay(seen, yesterday)) day = "вчера";
  else day = seen.toLocaleDateString("ru-RU");
  return `Был(а) в сети ${day} в ${two(seen.getHours())}:${two(seen.getMinutes())}`;
}

// "Нет на месте · N мин" with the whole minutes since the last activity, or "Нет на месте".
export function awayText(lastSeenAt: string | undefined, now: Date): string {
  const t = validTime(lastSeenAt);
  if (t === null) return "Нет на месте";
  const minutes = Math.max(0, Math.floor((now.getTime() - t) / kMinuteMs));
  return `Нет на месте · ${minutes} мин`;
}

export function presenceText(p: PresenceInput, now: Date): string {
  if (!p.online) return lastSeenText(p.lastSeenAt, now);
  const game = gameName(p.steamGame);
  if (game !== "") return `Играет в ${game}`;
  return p.away ? awayText(p.lastSeenAt, now) : "В сети";
}

// The heading of the friend requests.
export function requestsHeading(count: number): string {
  return count === 1 ? "Заявка в друзья" : `Заявки в друзья · ${count}`;
}

// An unread badge: nothing for none, "99+" above 99.
export function badgeText(count: number): string {
  if (!(count > 0)) return "";
  return count > 99 ? "99+" : String(count);
}

// The badge in words, for screen readers: "3 непрочитанных сообщения"; "" without unread ones.
export function unreadWords(count: number): string {
  const badge = badgeText(count);
  if (badge === "") return "";
  const n = Math.min(count, 100);
  const ten = n % 10;
  const hundred = n % 100;
  const noun =
    ten === 1 && hundred !== 11
      ? "непрочитанное сообщение"
      : ten >= 2 && ten <= 4 && (hundred < 12 || hundred > 14)
        ? "непрочитанных сообщения"
        : "непрочитанных сообщений";
  return `${badge} ${noun}`;
}
