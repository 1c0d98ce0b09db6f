import { describe, expect, it } from "vitest";
import { decodeEvent, dispatch, kEventTypes, type EventType, type ProtocolHandlers } from "../../../src/protocol/events";

const msg = { id: "m1", author: "a1", name: "Оля", friendId: "12345678", time: "2026-01-01T10:00:00Z", text: "привет", mine: true, clientTag: "t1" };

// Each event type with a raw event and fields its decoding must produce.
const kCases: [EventType, Record<string, unknown>, Record<string, unknown>][] = [
  ["state", { subject: "acc", rooms: [{ id: "c1", name: "Канал" }] }, {}],
  [
    "history",
    { room: "r1", messages: [msg, { text: "no id" }], before: "b1", olderMessage: { id: "m0" }, readThrough: "m1", attachmentId: "f1" },
    { room: "r1", before: "b1", readThrough: "m1", attachmentId: "f1" },
  ],
  ["historyPage", { room: "r1", requestedBefore: "b1", before: "b0", messages: [msg] }, { room: "r1", requestedBefore: "b1", before: "b0" }],
  ["message", { room: "dm-1", message: msg, unread: 3, directChat: { id: "dm-1", name: "Оля" } }, { room: "dm-1", mine: true, unread: 3 }],
  ["messageEdited", { room: "r1", messageId: "m1", text: "новый", revision: 2, quote: { name: "A", kind: "text", text: "q" } }, { messageId: "m1", text: "новый", revision: 2, quote: { name: "A", kind: "text", text: "q" } }],
  ["messageDeleted", { room: "r1", messageId: "m1", unread: 0 }, { messageId: "m1", unread: 0, directChat: null }],
  ["messagePreview", { room: "r1", messageId: "m1", preview: { site: "S", title: "T" } }, { preview: { site: "S", title: "T", icon: "", image: "", video: "" } }],
  ["messageReceipt", { room: "r1", receipt: "read", messageIds: ["m1", 5, "m2"] }, { receipt: "read", messageIds: ["m1", "m2"] }],
  ["messagesForwarded", { request: "t1", error: "" }, { request: "t1", error: "" }],
  ["messageEditResult", { request: "t2", error: "Нельзя" }, { request: "t2", error: "Нельзя" }],
  ["reactionsUpdated", { room: "r1", messageId: "m1", reactions: { counts: { "👍": 2, bad: "x" }, mine: "👍" }, play: true }, { reactions: { counts: { "👍": 2 }, mine: "👍", unseen: false }, play: true }],
  ["pollUpdated", { room: "r1", messageId: "m1", poll: { options: [{ text: "A", count: 1 }], myChoice: 0 } }, { poll: { options: [{ text: "A", count: 1, voters: [] }], anonymous: false, myChoice: 0 } }],
  ["unread", { room: "r1", unread: 4 }, { room: "r1", unread: 4 }],
  ["directActivity", { room: "dm-1", activity: "typing", ttlMs: 5000 }, { activity: "typing", ttlMs: 5000 }],
  ["voiceReplyJobs", { jobs: [{ room: "r1", messageId: "m1", attachmentId: "f1" }, { room: "r1" }] }, { jobs: [{ room: "r1", messageId: "m1", attachmentId: "f1" }] }],
  ["friendProfile", { id: "u1", about: "Я" }, { id: "u1", about: "Я" }],
  ["friendAliasResult", { request: "t3" }, { request: "t3", error: "" }],
  ["avatar", { key: "k1", image: "/9j/" }, { key: "k1", image: "/9j/" }],
  ["avatarSaved", {}, {}],
  ["aboutSaved", {}, {}],
  ["friendRequestPrivacySaved", {}, {}],
  ["lastSeenPrivacySaved", {}, {}],
  ["platformPrivacySaved", {}, {}],
  ["readPrivacySaved", {}, {}],
  ["friendIdRotated", {}, {}],
  ["channelEdited", { room: "c1", command: "renameChannel" }, { room: "c1", command: "renameChannel" }],
  ["memberPermissionsSaved", { room: "c1", friendId: "12345678" }, { room: "c1", friendId: "12345678" }],
  ["channelRolesSaved", { room: "c1", roleId: "r7" }, { roleId: "r7" }],
  ["roomRoleSaved", { room: "r1", roleId: "r7" }, { room: "r1", roleId: "r7" }],
  ["memberBadgeSaved", { room: "c1", friendId: "12345678" }, { friendId: "12345678" }],
  ["callInviteSent", {}, {}],
  ["roomInviteSent", {}, {}],
  ["voiceInviteSent", {}, {}],
  ["ice", { servers: [{ urls: ["stun:x"] }, "bad"] }, { servers: [{ urls: ["stun:x"] }] }],
  ["signal", { from: "v1", to: "v2", data: { candidate: "c" } }, { from: "v1", to: "v2", data: { candidate: "c" } }],
  ["voiceMuted", { channelName: "К", roomName: "", at: "t0", until: "t1" }, { channelName: "К", until: "t1" }],
  ["voiceUnmuted", { channelName: "К", roomName: "Р", at: "t0", reason: "expired" }, { reason: "expired" }],
  ["chatMuted", { room: "r1", channelName: "К", roomName: "Р", at: "t0", until: "t1" }, { room: "r1", until: "t1" }],
  ["chatUnmuted", { room: "r1", channelName: "К", roomName: "Р", at: "t0", reason: "manual" }, { reason: "manual" }],
  ["stickerPacksChanged", {}, {}],
  ["error", { command: "voice", text: "Ошибка", reason: "removed", roomName: "Р" }, { command: "voice", text: "Ошибка", clientTag: "", reason: "removed", roomName: "Р", at: "" }],
  ["filesChanged", {}, {}],
  ["offline", {}, {}],
  ["nicknameRequired", {}, {}],
  ["historyWarning", { text: "История недоступна" }, { text: "История недоступна" }],
  ["desktopPresence", { away: true, lastSeenAt: "t" }, { away: true, lastSeenAt: "t" }],
  ["attachmentTransfer", { transfer: { id: "x", name: "a.txt", bytes: 5, total: 10, state: "upload", clientTag: "t" } }, { transfer: { id: "x", name: "a.txt", bytes: 5, total: 10, state: "upload", clientTag: "t" } }],
  ["attachmentUpdated", { value: "f1" }, { value: "f1" }],
  ["attachmentCopyStatus", { room: "r1", value: "f1", status: "paused" }, { status: "paused" }],
  ["attachmentError", { value: "Файл слишком большой" }, { value: "Файл слишком большой" }],
  ["voiceRoute", { from: "v1", to: "v2", route: "udp" }, { route: "udp" }],
  ["voiceFrame", { from: "v1", to: "v2", data: "AAEC" }, { data: "AAEC" }],
];

describe("event decoding", () => {
  it("has a case for every event type", () => {
    expect(new Set(kCases.map(([type]) => type))).toEqual(new Set(kEventTypes));
  });

  it.each(kCases)("decodes %s", (type, raw, fields) => {
    const event = decodeEvent({ type, ...raw });
    expect(event).not.toBeNull();
    expect(event!.type).toBe(type);
    expect(event).toMatchObject(fields);
  });

  it("keeps only messages with ids and reads their fields", () => {
    const event = decodeEvent({ type: "history", room: "r1", messages: [msg, { text: "no id" }, null] });
    if (event?.type !== "history") throw new Error("not a history");
    expect(event.messages).toHaveLength(1);
    expect(event.messages[0]).toMatchObject({ id: "m1", mine: true, clientTag: "t1", revision: 0, receipt: undefined, forwardedFrom: undefined });
    expect(event.olderMessage).toBeNull();
  });

  it.each([
    ["unknown type", { type: "somethingNew" }],
    ["no type", { room: "r1" }],
    ["not an object", [1, 2]],
    ["null", null],
    ["prototype key as type", { type: "toString" }],
    ["message without a message", { type: "message", room: "r1" }],
    ["message whose message has no id", { type: "message", room: "r1", message: { text: "x" } }],
    ["messageReceipt with another receipt", { type: "messageReceipt", room: "r1", receipt: "sent", messageIds: ["m1"] }],
    ["unread without a count", { type: "unread", room: "r1" }],
    ["unread with a negative count", { type: "unread", room: "r1", unread: -1 }],
    ["unread with a fraction", { type: "unread", room: "r1", unread: 1.5 }],
    ["reply without a request", { type: "messageEditResult", error: "x" }],
    ["avatar without a key", { type: "avatar", image: "x" }],
    ["edit without a message id", { type: "messageEdited", room: "r1", text: "x" }],
    ["copy status of an unknown kind", { type: "attachmentCopyStatus", status: "gone" }],
    ["voice route of an unknown kind", { type: "voiceRoute", route: "carrier-pigeon" }],
  ])("drops %s", (_name, raw) => {
    expect(decodeEvent(raw)).toBeNull();
  });

  it("reads mistyped fields as neutral values instead of failing", () => {
    const event = decodeEvent({ type: "messageDeleted", room: 5, messageId: "m1", unread: "3", directChat: "dm-1" });
    expect(event).toEqual({ type: "messageDeleted", room: "", messageId: "m1", unread: undefined, directChat: null });
  });

  it("hands each event only to the handler of its type", () => {
    const seen: string[] = [];
    const handlers: ProtocolHandlers = {
      unread: (e, local) => seen.push(`unread ${e.room} ${e.unread} ${local}`),
      avatar: (e) => seen.push(`avatar ${e.key}`),
    };
    expect(dispatch(handlers, decodeEvent({ type: "unread", room: "r1", unread: 2 })!, true)).toBe(true);
    expect(dispatch(handlers, decodeEvent({ type: "aboutSaved" })!, false)).toBe(false);
    expect(dispatch(handlers, decodeEvent({ type: "avatar", key: "k" })!, false)).toBe(true);
    expect(seen).toEqual(["unread r1 2 true", "avatar k"]);
  });
});
