// The service account's sign-in notice: the server writes its time in UTC, the conversation shows
// it in the viewer's local time.

// The public id of the service account, whose chat carries the sign-in notices.
export const kServiceAccountId = "00000000";

// A recognised sign-in notice: the address and device as written, and the sign-in instant.
export interface SigninNotice {
  address: string;
  time: Date;
  device: string;
}

const kFirstLine = "Выполнен вход в ваш аккаунт Mervik.";
const kTimeLine = /^Время: (\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6}))? UTC$/;

// The value after `prefix` on `line`, or null when the line does not start with it or has nothing
// after it.
function after(line: string, prefix: string): string | null {
  if (!line.startsWith(prefix)) return null;
  const value = line.slice(prefix.length);
  return value.trim() === "" ? null : value;
}

// The instant of a time line, or null when it is not one or names no real date and time.
function parseTime(line: string): Date | null {
  const m = kTimeLine.exec(line);
  if (m === null) return null;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number) as [number, number, number, number, number, number];
  const ms = Number((m[7] ?? "").padEnd(3, "0").slice(0, 3));
  const date = new Date(Date.UTC(year, month - 1, day, hour, minute, second, ms));
  // Date.UTC rolls 31 February over into March; such a text is not a notice.
  const same =
    date.getUTCFullYear() === year &&
    date.getUTCMonth() === month - 1 &&
    date.getUTCDate() === day &&
    date.getUTCHours() === hour &&
    date.getUTCMinutes() === minute &&
    date.getUTCSeconds() === second;
  return same ? date : null;
}

// The notice in `text`, or null when the text is anything else (four lines, exactly as the
// service writes them; "\r\n" line ends are accepted).
export function parseSigninNotice(text: string): SigninNotice | null {
  const lines = text.split(/\r?\n/);
  if (lines.length !== 4 || lines[0] !== kFirstLine) return null;
  const address = after(lines[1]!, "IP-адрес: ");
  const time = parseTime(lines[2]!);
  const device = after(lines[3]!, "Устройство: ");
  if (address === null || time === null || device === null) return null;
  return { address, time, device };
}

// The instant as a Russian short date and medium time in `timeZone` (the viewer's own by default).
export function localSigninTime(time: Date, timeZone?: string): string {
  const options: Intl.DateTimeFormatOptions = { dateStyle: "short", timeStyle: "medium" };
  if (timeZone !== undefined) options.timeZone = timeZone;
  return new Intl.DateTimeFormat("ru-RU", options).format(time);
}

// The text to draw for a message: a sign-in notice of the service account with its time in local
// time, any other text unchanged.
export function displayedText(message: { friendId: string; text: string }, timeZone?: string): string {
  if (message.friendId !== kServiceAccountId) return message.text;
  const notice = parseSigninNotice(message.text);
  if (notice === null) return message.text;
  return [
    kFirstLine,
    `IP-адрес: ${notice.address}`,
    `Время: ${localSigninTime(notice.time, timeZone)}`,
    `Устройство: ${notice.device}`,
  ].join("\n");
}
