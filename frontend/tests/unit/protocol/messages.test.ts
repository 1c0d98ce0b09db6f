import { describe, expect, it } from "vitest";
import { decodeEvent, type EventOf } from "../../../src/protocol/events";
import {
  acceptsHistoryPage,
  activityDuration,
  combineReceipt,
  friendProfileText,
  kInviteSentTexts,
  ownTags,
  prependOlder,
  roleSavedText,
} from "../../../src/protocol/messages";
import { ChatMuteOnce, chatMutedNotice, chatUnmutedNotice, voiceMutedNotice, voiceUnmutedNotice } from "../../../src/protocol/moderation";
import { message, type Message } from "../../../src/protocol/records";

function m(id: string, extra: Record<string, unknown> = {}): Message {
  return message({ id, ...extra })!;
}

function page(fields: Record<string, unknown>): EventOf<"historyPage"> {
  const e = decodeEvent({ type: "historyPage", ...fields });
  if (e?.type !== "historyPage") throw new Error("bad page");
  return e;
}

describe("history pages", () => {
  const cursor = { openChat: "r1", before: "b5", requestPending: true };
  it.each([
    { name: "the answer to the current cursor", fields: { room: "r1", requestedBefore: "b5" }, cursor, accepted: true },
    { name: "an answer to an older cursor", fields: { room: "r1", requestedBefore: "b9" }, cursor, accepted: false },
    { name: "a page of another chat", fields: { room: "r2", requestedBefore: "b5" }, cursor, accepted: false },
    { name: "a page with no request pending", fields: { room: "r1", requestedBefore: "b5" }, cursor: { ...cursor, requestPending: false }, accepted: false },
    { name: "a page when there is no cursor", fields: { room: "r1", requestedBefore: "" }, cursor: { ...cursor, before: "" }, accepted: false },
  ])("takes $name: $accepted", ({ fields, cursor: c, accepted }) => {
    expect(acceptsHistoryPage(page(fields), c)).toBe(accepted);
  });

  it("puts unknown older messages before the list without duplicates", () => {
    const merged = prependOlder([m("m3"), m("m4")], [m("m1"), m("m2"), m("m3"), m("m2")]);
    expect(merged.map((x) => x.id)).toEqual(["m1", "m2", "m3", "m4"]);
  });
});

describe("receipts", () => {
  it.each([
    { current: undefined, incoming: "delivered", result: "delivered" },
    { current: "sent", incoming: "delivered", result: "delivered" },
    { current: "delivered", incoming: "read", result: "read" },
    { current: "read", incoming: "delivered", result: "read" },
    { current: "unconfirmed", incoming: "read", result: "read" },
  ] as const)("$current + $incoming = $result", ({ current, incoming, result }) => {
    expect(combineReceipt(current, incoming)).toBe(result);
  });

  it("finds the tags of own messages only", () => {
    expect(ownTags([m("a", { mine: true, clientTag: "t1" }), m("b", { clientTag: "t2" }), m("c", { mine: true })])).toEqual(["t1"]);
  });
});

describe("activity indicator", () => {
  it.each([
    { activity: "typing", ttl: 3000, ms: 3000 },
    { activity: "photo", ttl: 20000, ms: 7000 },
    { activity: "file", ttl: 7000, ms: 7000 },
    { activity: "emoji", ttl: 0, ms: 0 },
    { activity: "typing", ttl: -5, ms: 0 },
    { activity: "typing", ttl: Number.NaN, ms: 0 },
    { activity: "dancing", ttl: 3000, ms: 0 },
    { activity: "", ttl: 3000, ms: 0 },
  ])("$activity for $ttl ms shows $ms ms", ({ activity, ttl, ms }) => {
    expect(activityDuration(activity, ttl)).toBe(ms);
  });
});

describe("dialog answers", () => {
  it.each([
    ["", "Друг пока ничего не написал о себе."],
    ["   ", "Друг пока ничего не написал о себе."],
    ["Люблю горы", "Люблю горы"],
  ])("friend profile %j shows %j", (about, text) => {
    expect(friendProfileText(about)).toBe(text);
  });

  it.each([
    ["channelRolesSaved", "saveChannelRole", "Роль сохранена."],
    ["channelRolesSaved", "deleteChannelRole", "Роль удалена."],
    ["roomRoleSaved", "editRoomRole", "Права комнаты сохранены."],
  ] as const)("%s after %s says %s", (event, pending, text) => {
    expect(roleSavedText(event, pending)).toBe(text);
  });

  it("has the notices of sent invitations", () => {
    expect(kInviteSentTexts).toEqual({
      callInviteSent: "Звоним другу…",
      roomInviteSent: "Приглашение в комнату отправлено",
      voiceInviteSent: "Приглашение в эфир отправлено",
    });
  });
});

describe("moderation notices", () => {
  const ev = <K extends "voiceMuted" | "voiceUnmuted" | "chatMuted" | "chatUnmuted">(type: K, fields: Record<string, unknown>) =>
    decodeEvent({ type, at: "2026-01-01T10:00:00Z", ...fields }) as unknown as EventOf<K>;

  it.each([
    {
      notice: voiceMutedNotice(ev("voiceMuted", { channelName: "Клуб", roomName: "Зал", until: "u" })),
      title: "Микрофон заглушён",
      description: "В комнате «Зал» канала «Клуб» вас не слышно. Вы можете слушать эфир.",
    },
    {
      notice: voiceMutedNotice(ev("voiceMuted", { channelName: "Клуб", roomName: "" })),
      title: "Микрофон заглушён",
      description: "В канале «Клуб» вас не слышно. Вы можете слушать эфир.",
    },
    {
      notice: voiceUnmutedNotice(ev("voiceUnmuted", { channelName: "Клуб", roomName: "Зал", reason: "expired" })),
      title: "Ограничение микрофона снято",
      description: "Истёк срок ограничения в комнате «Зал» канала «Клуб».",
    },
    {
      notice: voiceUnmutedNotice(ev("voiceUnmuted", { channelName: "Клуб", reason: "manual" })),
      title: "Ограничение микрофона снято",
      description: "В канале «Клуб» ограничение сняли досрочно.",
    },
    {
      notice: chatMutedNotice(ev("chatMuted", { room: "r1", channelName: "Клуб", roomName: "Зал", until: "u" })),
      title: "Отправка сообщений запрещена",
      description: "В комнате «Зал» канала «Клуб» вы можете читать чат. Отправка сообщений запрещена на 8 часов.",
    },
    {
      notice: chatUnmutedNotice(ev("chatUnmuted", { room: "r1", channelName: "Клуб", reason: "expired" })),
      title: "Запрет на отправку сообщений снят",
      description: "Срок запрета в канале «Клуб» истёк.",
    },
    {
      notice: chatUnmutedNotice(ev("chatUnmuted", { room: "r1", channelName: "Клуб", roomName: "Зал", reason: "lifted" })),
      title: "Запрет на отправку сообщений снят",
      description: "В комнате «Зал» канала «Клуб» запрет сняли досрочно.",
    },
  ])("$title: $description", ({ notice, title, description }) => {
    expect(notice.title).toBe(title);
    expect(notice.description).toBe(description);
    expect(notice.at).toBe("2026-01-01T10:00:00Z");
  });

  it("announces a chat restriction once per room and deadline", () => {
    const once = new ChatMuteOnce();
    expect([once.take("r1", "u1"), once.take("r1", "u1"), once.take("r2", "u1"), once.take("r1", "u2")]).toEqual([true, false, true, true]);
    once.clear();
    expect(once.take("r1", "u1")).toBe(true);
  });
});
