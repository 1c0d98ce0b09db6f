import { describe, expect, it } from "vitest";
import {
  forwardedText,
  fullTime,
  shortTime,
  isPreviewImage,
  isStickerLink,
  kReactions,
  quoteExcerpt,
  reactionBar,
  receiptIcon,
  receiptStage,
  mediaRelayUrl,
  stickerPreviewUrl,
} from "../../../src/conversation/message_parts";

describe("receipts", () => {
  it.each([
    ["pending", "pending"],
    ["read", "read"],
    ["unconfirmed", "unconfirmed"],
    [undefined, "sent"],
    ["bogus", "sent"],
  ] as const)("%s shows %s", (receipt, stage) => {
    expect(receiptStage(receipt)).toBe(stage);
    expect(receiptIcon(receiptStage(receipt))).toBe(`message-status/${stage}.svg`);
  });
});

describe("reactions", () => {
  it("has the 30 choices without repeats", () => {
    expect(kReactions).toHaveLength(30);
    expect(new Set(kReactions).size).toBe(30);
    expect([kReactions[0], kReactions[29]]).toEqual(["👍", "🤣"]);
  });

  it("shows only known choices with counts, in the choices' order", () => {
    expect(reactionBar({ "🤣": 1, "🦄": 4, "👍": 2, "🔥": 0 })).toEqual([
      { emoji: "👍", count: 2 },
      { emoji: "🤣", count: 1 },
    ]);
  });
});

describe("quotes and marks", () => {
  it.each([
    { quote: null, want: "Исходное сообщение недоступно" },
    { quote: { name: "a", kind: "image", text: "" }, want: "Изображение" },
    { quote: { name: "a", kind: "sticker", text: "" }, want: "Стикер" },
    { quote: { name: "a", kind: "voice", text: "" }, want: "Голосовое сообщение" },
    { quote: { name: "a", kind: "document", text: "план.docx" }, want: "Файл · план.docx" },
    { quote: { name: "a", kind: "document", text: "Кружочек.mervik.mp4" }, want: "Кружочек" },
    { quote: { name: "a", kind: "videoNote", text: "" }, want: "Кружочек" },
    { quote: { name: "a", kind: "poll", text: "Куда идём?" }, want: "Опрос · Куда идём?" },
    { quote: { name: "a", kind: "", text: "просто текст" }, want: "просто текст" },
  ])("$want", ({ quote, want }) => {
    expect(quoteExcerpt(quote)).toBe(want);
  });

  it.each([
    [undefined, ""],
    ["", "Пересланное сообщение"],
    ["Вера", "Переслано от Вера"],
  ] as const)("forwarded from %s", (from, want) => {
    expect(forwardedText(from)).toBe(want);
  });
});

describe("sticker links", () => {
  it.each([
    { link: "https://example.com/s.webp", ok: true },
    { link: "http://example.com/s.png", ok: true },
    { link: "ftp://example.com/s.png", ok: false },
    { link: "https://user:pw@example.com/s.png", ok: false },
    { link: "https://example.com/a b.png", ok: false },
    { link: "https://example.com/a\\b.png", ok: false },
    { link: "not a link", ok: false },
    { link: "https://example.com/" + "a".repeat(1990), ok: false },
    { link: "https://example.com/" + "a".repeat(1970), ok: true },
    { link: "https://mervik.example/ws/files/media/sticker/" + "A".repeat(11000), ok: true },
    { link: "https://mervik.example/ws/files/media/sticker/" + "A".repeat(12000), ok: false },
  ])("$link.length chars → $ok", ({ link, ok }) => {
    expect(isStickerLink(link)).toBe(ok);
  });
});

describe("preview images", () => {
  it.each([
    { url: "https://mervik.example/ws/files/media/preview/abc", origin: "", ok: true },
    { url: "https://mervik.example/ws/files/media/preview/abc", origin: "https://mervik.example", ok: true },
    { url: "https://evil.example/ws/files/media/preview/abc", origin: "https://mervik.example", ok: false },
    { url: "https://mervik.example/ws/files/media/preview/", origin: "", ok: false },
    { url: "https://mervik.example/images/a.png", origin: "", ok: false },
    { url: "javascript:alert(1)", origin: "", ok: false },
  ])("$url", ({ url, origin, ok }) => {
    expect(isPreviewImage(url, origin)).toBe(ok);
  });

  it("builds the relay and sticker addresses with encoded queries", () => {
    expect(mediaRelayUrl("s1", "https://x.example/a?b=1&c=2")).toBe("/media-preview/image?session=s1&url=https%3A%2F%2Fx.example%2Fa%3Fb%3D1%26c%3D2");
    expect(stickerPreviewUrl("ab", "s1", "r 1", "m1")).toBe("/sticker-preview/ab?session=s1&room=r+1&message=m1");
  });
});

describe("header times", () => {
  const pad = (n: number) => String(n).padStart(2, "0");
  it.each(["2026-03-01T00:05:00Z", "2026-07-15T13:45:59.999Z", "2025-12-31T23:59:00+03:00", "2026-02-28T09:07:30Z"])(
    "formats %s in the local zone, the same on every call",
    (time) => {
      const date = new Date(time);
      const short = shortTime(time);
      expect(short).toBe(`${pad(date.getHours())}:${pad(date.getMinutes())}`);
      expect(shortTime(time)).toBe(short);
      const full = fullTime(time);
      expect(full).toContain(String(date.getFullYear()));
      expect(full).toContain(`${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`);
      expect(full.startsWith(`${date.getDate()} `)).toBe(true);
    },
  );

  it.each(["", "вчера", "2026-13-45T99:00:00Z"])("gives no text for the unreadable time %j", (time) => {
    expect(shortTime(time)).toBe("");
    expect(fullTime(time)).toBe("");
  });
});
