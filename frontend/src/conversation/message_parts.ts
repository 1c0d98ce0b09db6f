// The small rules of drawing one message: receipt stages, the reaction choices, quote excerpts,
// forwarded marks, sticker links, preview images and media addresses, and the header's times.

import type { Message, Quote, Receipt } from "../protocol/records";

export const kReceiptLabels: Readonly<Record<Receipt, string>> = {
  pending: "Ожидает отправки",
  sent: "Отправлено",
  delivered: "Доставлено",
  read: "Прочитано",
  unconfirmed: "Отправка не подтверждена",
};

// The stage shown for an own message: a missing or unknown receipt shows "sent".
export function receiptStage(receipt: string | undefined): Receipt {
  return receipt !== undefined && Object.prototype.hasOwnProperty.call(kReceiptLabels, receipt) ? (receipt as Receipt) : "sent";
}

export function receiptIcon(stage: Receipt): string {
  return `message-status/${stage}.svg`;
}

// The reaction choices, in the order every bar and menu shows them.
export const kReactions = [
  "👍", "❤️", "😂", "🎉", "😮", "😢", "🔥", "👏", "🙌", "🤝",
  "🙏", "💪", "💯", "🤩", "🥰", "😎", "🤔", "👀", "😅", "😬",
  "😴", "😡", "👎", "🚀", "💩", "🤡", "🫡", "🤯", "🫶", "🤣",
] as const;

// The bar's entries: only the known choices with a count above 0, in the choices' order.
export function reactionBar(counts: Readonly<Record<string, number>>): { emoji: string; count: number }[] {
  return kReactions.filter((e) => (counts[e] ?? 0) > 0).map((emoji) => ({ emoji, count: counts[emoji]! }));
}

export const kQuoteMissing = "Исходное сообщение недоступно";

// The file name every client gives a recorded video note.
export const kVideoNoteName = "Кружочек.mervik.mp4";

export function isVideoNoteName(name: string): boolean {
  return name === kVideoNoteName;
}

// The excerpt of a quote by its kind; "text" carries the file name or the question where the
// kind needs one.
export function quoteExcerpt(quote: Quote | null): string {
  if (!quote) return kQuoteMissing;
  switch (quote.kind) {
    case "image":
      return "Изображение";
    case "sticker":
      return "Стикер";
    case "voice":
      return "Голосовое сообщение";
    case "videoNote":
      return "Кружочек";
    case "document":
      return isVideoNoteName(quote.text) ? "Кружочек" : quote.text === "" ? "Файл" : `Файл · ${quote.text}`;
    case "poll":
      return quote.text === "" ? "Опрос" : `Опрос · ${quote.text}`;
    default:
      return quote.text;
  }
}

export function forwardedText(forwardedFrom: string | undefined): string {
  if (forwardedFrom === undefined) return "";
  return forwardedFrom !== "" ? `Переслано от ${forwardedFrom}` : "Пересланное сообщение";
}

// The service's own sticker media path; addresses under it may be longer.
export const kStickerMediaPath = "/ws/files/media/sticker/";
export const kPreviewMediaPath = "/ws/files/media/preview/";

// Whether `text` is a sticker link: one http(s) address without spaces, backslashes or
// credentials, at most 2,000 characters (12,000 under the service's sticker media path).
export function isStickerLink(text: string): boolean {
  if (text === "" || /[\s\\]/.test(text) || !/^https?:\/\//i.test(text)) return false;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if (url.username !== "" || url.password !== "" || url.hostname === "") return false;
  const limit = url.pathname.startsWith(kStickerMediaPath) ? 12_000 : 2_000;
  return text.length <= limit;
}

// Whether a link preview's image may be shown: only the service's own media preview path,
// on the service's web origin when the page knows it.
export function isPreviewImage(address: string, webOrigin = ""): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return false;
  if (webOrigin !== "" && url.origin !== webOrigin) return false;
  return url.pathname.startsWith(kPreviewMediaPath) && url.pathname.length > kPreviewMediaPath.length;
}

// The longest Base64 text of a site icon that is drawn as an image.
export const kMaxIconBase64 = 6_144;

// The local address of an outside image fetched through the media relay.
export function mediaRelayUrl(session: string, link: string): string {
  return `/media-preview/image?${new URLSearchParams({ session, url: link }).toString()}`;
}

export function stickerPreviewUrl(stickerId: string, session: string, room: string, messageId: string): string {
  return `/sticker-preview/${encodeURIComponent(stickerId)}?${new URLSearchParams({ session, room, message: messageId }).toString()}`;
}

export function attachmentPreviewUrl(fileId: string, session: string): string {
  return `/attachment-preview/${encodeURIComponent(fileId)}?${new URLSearchParams({ session }).toString()}`;
}

// Made once: a new formatter per call costs far more than the formatting (each message's header
// formats two times). They use the time zone the page started with.
const kShortTime = new Intl.DateTimeFormat("ru-RU", { hour: "2-digit", minute: "2-digit" });
const kFullTime = new Intl.DateTimeFormat("ru-RU", { dateStyle: "long", timeStyle: "medium" });

// Hours and minutes in the Russian format ("" for an unreadable time).
export function shortTime(time: string): string {
  return formatted(kShortTimes, kShortTime, time);
}

// The full date and time for the header's tooltip.
export function fullTime(time: string): string {
  return formatted(kFullTimes, kFullTime, time);
}

// Formatting a date is slow next to drawing it, and a history draws the same times again as it
// scrolls: the texts are kept, by time, up to a bound.
const kFormattedKept = 4096;
const kShortTimes = new Map<string, string>();
const kFullTimes = new Map<string, string>();

function formatted(kept: Map<string, string>, format: Intl.DateTimeFormat, time: string): string {
  let text = kept.get(time);
  if (text !== undefined) return text;
  const date = new Date(time);
  text = Number.isNaN(date.getTime()) ? "" : format.format(date);
  if (kept.size >= kFormattedKept) kept.clear();
  kept.set(time, text);
  return text;
}

// The attachment's file name as the bridge describes it ("" when it has none).
export function attachmentName(message: Pick<Message, "attachment">): string {
  const name = message.attachment?.name;
  return typeof name === "string" ? name : "";
}

export function attachmentId(message: Pick<Message, "attachment">): string {
  const id = message.attachment?.id;
  return typeof id === "string" ? id : "";
}
