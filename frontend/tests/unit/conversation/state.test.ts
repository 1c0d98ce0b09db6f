import { describe, expect, it } from "vitest";
import type { EventOf } from "../../../src/protocol/events";
import { decodeEvent } from "../../../src/protocol/events";
import { message as decodeMessage, type Message } from "../../../src/protocol/records";
import { ConversationState, firstUnreadId } from "../../../src/conversation/state";

function msg(id: string, extra: Record<string, unknown> = {}): Message {
  return decodeMessage({ id, name: "Аня", time: "2026-01-01T10:00:00Z", text: `text ${id}`, ...extra })!;
}

function ev(type: string, fields: Record<string, unknown>) {
  const e = decodeEvent({ type, ...fields });
  if (!e) throw new Error(`undecodable ${type}`);
  return e as never;
}

function history(room: string, ids: string[], extra: Record<string, unknown> = {}): EventOf<"history"> {
  return ev("history", { room, messages: ids.map((id) => ({ id, text: id })), ...extra });
}

function loaded(ids = ["a", "b", "c"], before = "cur1"): ConversationState {
  const s = new ConversationState();
  expect(s.applyHistory(history("r1", ids, { before }), false, "r1", 0)).toBe(true);
  return s;
}

const ids = (s: ConversationState) => s.messages.value.map((m) => m.id);

describe("history", () => {
  it("keeps the objects of the messages a repeated history of the same chat did not change", () => {
    const s = loaded(["a", "b", "c"]);
    const first = s.messages.value;
    s.applyHistory(history("r1", ["a", "b", "c"], { before: "cur1" }), false, "r1", 0);
    expect(s.messages.value).toBe(first);
    s.applyHistory(ev("history", { room: "r1", messages: [{ id: "a", text: "a" }, { id: "b", text: "b изменено" }, { id: "c", text: "c" }] }), false, "r1", 0);
    expect(s.messages.value[0]).toBe(first[0]);
    expect(s.messages.value[1]!.text).toBe("b изменено");
    expect(s.messages.value[2]).toBe(first[2]);
  });

  it("replaces the list for the open chat only and keeps the older file message and cursor", () => {
    const s = new ConversationState();
    expect(s.applyHistory(history("r2", ["x"]), false, "r1", 0)).toBe(false);
    expect(ids(s)).toEqual([]);
    expect(s.applyHistory(history("r1", ["a", "b"], { before: "c1", olderMessage: { id: "old", attachment: { id: "f" } } }), true, "r1", 0)).toBe(true);
    expect(ids(s)).toEqual(["a", "b"]);
    expect(s.before.value).toBe("c1");
    expect(s.olderFile.value?.id).toBe("old");
    expect(s.local.value).toBe(true);
    expect(s.scroll.value).toEqual({ kind: "end" });
  });

  it("drops the selection and the reply draft that left the list", () => {
    const s = loaded();
    s.selected.value = new Set(["a", "c"]);
    s.replyDraft.value = { messageId: "b", chat: "r1" };
    s.applyHistory(history("r1", ["c", "d"]), false, "r1", 0);
    expect([...s.selected.value]).toEqual(["c"]);
    expect(s.replyDraft.value).toBeNull();
  });

  it("reveals the first unread message for a notification and keeps that position", () => {
    const s = new ConversationState();
    s.reveal.value = "firstUnread";
    s.applyHistory(history("r1", ["a", "b", "c"], { readThrough: "b" }), false, "r1", 5);
    expect(s.scroll.value).toEqual({ kind: "reveal", messageId: "b" });
    expect(s.keepPosition.value).toBe(true);
    expect(s.reveal.value).toBeNull();
  });
});

describe("firstUnreadId", () => {
  const list = [msg("1"), msg("2"), msg("3", { mine: true }), msg("4"), msg("5", { mine: true })];
  it.each([
    { name: "readThrough in the list", readThrough: "2", unread: 1, want: "2" },
    { name: "readThrough before the page falls back to counting", readThrough: "zz", unread: 1, want: "4" },
    { name: "the server says nothing is unread", readThrough: "", unread: 2, want: "" },
    { name: "without readThrough: counting skips own messages", readThrough: null, unread: 2, want: "2" },
    { name: "without readThrough, more unread than loaded: the oldest incoming", readThrough: null, unread: 9, want: "1" },
    { name: "without readThrough, nothing unread", readThrough: null, unread: 0, want: "" },
  ])("$name", ({ readThrough, unread, want }) => {
    expect(firstUnreadId(list, readThrough, unread)).toBe(want);
  });
});

describe("older pages", () => {
  it("asks once per cursor and puts the matching page in front without duplicates", () => {
    const s = loaded(["c", "d"], "cur1");
    expect(s.beginOlder()).toBe("cur1");
    expect(s.beginOlder()).toBeNull();
    const page = ev("historyPage", { room: "r1", requestedBefore: "cur1", before: "cur2", messages: [{ id: "a" }, { id: "b" }, { id: "c" }] });
    expect(s.applyHistoryPage(page, "r1")).toBe(true);
    expect(ids(s)).toEqual(["a", "b", "c", "d"]);
    expect(s.before.value).toBe("cur2");
    expect(s.pendingHistory.value).toBeNull();
    expect(s.scroll.value).toEqual({ kind: "anchor" });
  });

  it.each([
    { name: "another chat", fields: { room: "r2", requestedBefore: "cur1" }, pending: true },
    { name: "an old cursor", fields: { room: "r1", requestedBefore: "cur0" }, pending: true },
    { name: "no pending request", fields: { room: "r1", requestedBefore: "cur1" }, pending: false },
  ])("ignores a page for $name", ({ fields, pending }) => {
    const s = loaded(["c"], "cur1");
    if (pending) s.beginOlder();
    expect(s.applyHistoryPage(ev("historyPage", { ...fields, before: "x", messages: [{ id: "a" }] }), "r1")).toBe(false);
    expect(ids(s)).toEqual(["c"]);
    expect(s.before.value).toBe("cur1");
  });

  it("has no request without a cursor, and ends a request on demand", () => {
    expect(loaded(["a"], "").beginOlder()).toBeNull();
    const s = loaded(["a"], "cur1");
    s.beginOlder();
    s.endHistoryRequest();
    expect(s.beginOlder()).toBe("cur1");
  });
});

describe("message events", () => {
  it("appends new messages and replaces an echo by id", () => {
    const s = loaded(["a"]);
    s.consumeScroll();
    expect(s.applyMessage(ev("message", { room: "r1", message: { id: "b", text: "hi" } }), "r1")).toBe(true);
    expect(s.scroll.value).toEqual({ kind: "stick" });
    s.applyMessage(ev("message", { room: "r1", message: { id: "b", text: "hi again", mine: true } }), "r1");
    expect(s.messages.value.map((m) => m.text)).toEqual(["a", "hi again"]);
    expect(s.scroll.value).toEqual({ kind: "end" });
    expect(s.applyMessage(ev("message", { room: "r2", message: { id: "z" } }), "r1")).toBe(false);
    expect(ids(s)).toEqual(["a", "b"]);
  });

  it("updates the edited text, drops its preview and redraws the quotes of its replies", () => {
    const s = new ConversationState();
    s.applyHistory(
      ev("history", {
        room: "r1",
        messages: [
          { id: "a", text: "old", preview: { site: "s", title: "t" } },
          { id: "b", text: "reply", replyTo: "a", quote: { name: "Аня", kind: "", text: "old" } },
        ],
      }),
      false,
      "r1",
      0,
    );
    s.applyEdited(ev("messageEdited", { room: "r1", messageId: "a", text: "new", revision: 2, quote: { name: "Аня", kind: "", text: "new" } }), "r1");
    const [a, b] = s.messages.value;
    expect(a).toMatchObject({ text: "new", revision: 2, preview: null });
    expect(b!.quote?.text).toBe("new");
  });

  it("requotes the new text in replies when the edit event carries no quote, leaving other kinds and messages alone", () => {
    const s = new ConversationState();
    s.applyHistory(
      ev("history", {
        room: "r1",
        messages: [
          { id: "a", text: "old" },
          { id: "b", text: "reply", replyTo: "a", quote: { name: "Аня", kind: "", text: "old" } },
          { id: "c", text: "image reply", replyTo: "a", quote: { name: "Аня", kind: "image", text: "" } },
          { id: "d", text: "other", replyTo: "x", quote: { name: "Боря", kind: "", text: "keep" } },
          { id: "e", text: "lost", replyTo: "a" },
        ],
      }),
      false,
      "r1",
      0,
    );
    s.applyEdited(ev("messageEdited", { room: "r1", messageId: "a", text: "new", revision: 1 }), "r1");
    const quotes = s.messages.value.map((m) => m.quote);
    expect(quotes).toEqual([null, { name: "Аня", kind: "", text: "new" }, { name: "Аня", kind: "image", text: "" }, { name: "Боря", kind: "", text: "keep" }, null]);
  });

  it("removes a deleted message from the list, the selection, the reply draft and its replies' quotes", () => {
    const s = new ConversationState();
    s.applyHistory(
      ev("history", { room: "r1", messages: [{ id: "a" }, { id: "b", replyTo: "a", quote: { name: "x", text: "y" } }] }),
      false,
      "r1",
      0,
    );
    s.selected.value = new Set(["a", "b"]);
    s.replyDraft.value = { messageId: "a", chat: "r1" };
    s.applyDeleted(ev("messageDeleted", { room: "r1", messageId: "a" }), "r1");
    expect(ids(s)).toEqual(["b"]);
    expect([...s.selected.value]).toEqual(["b"]);
    expect(s.replyDraft.value).toBeNull();
    expect(s.messages.value[0]!.quote).toBeNull();
  });

  it("applies receipts, reactions with their play burst, previews and polls to the named message", () => {
    const s = loaded(["a", "b"]);
    s.applyReceipt(ev("messageReceipt", { room: "r1", receipt: "read", messageIds: ["a"] }), "r1");
    s.applyReceipt(ev("messageReceipt", { room: "r1", receipt: "delivered", messageIds: ["a", "b"] }), "r1");
    expect(s.messages.value.map((m) => m.receipt)).toEqual(["read", "delivered"]);
    s.applyReactions(ev("reactionsUpdated", { room: "r1", messageId: "b", reactions: { counts: { "👍": 2 }, mine: "👍" }, play: true }), "r1");
    expect(s.messages.value[1]!.reactions?.counts).toEqual({ "👍": 2 });
    expect(s.played.value.get("b")).toBe(1);
    s.applyPreview(ev("messagePreview", { room: "r1", messageId: "a", preview: { site: "Сайт", title: "T" } }), "r1");
    expect(s.messages.value[0]!.preview?.site).toBe("Сайт");
    s.applyPoll(ev("pollUpdated", { room: "r1", messageId: "a", poll: { options: [{ text: "x", count: 1 }] } }), "r1");
    expect(s.messages.value[0]!.poll?.options[0]!.count).toBe(1);
  });

  it("marks reaction bars seen and unseen", () => {
    const s = new ConversationState();
    s.applyHistory(ev("history", { room: "r1", messages: [{ id: "a", reactions: { counts: { "🔥": 1 }, unseen: true } }] }), false, "r1", 0);
    s.markSeen("a");
    expect(s.messages.value[0]!.reactions?.unseen).toBe(false);
    s.markUnseen("a");
    expect(s.messages.value[0]!.reactions?.unseen).toBe(true);
  });
});

describe("chat change", () => {
  it("clears the list, cursor, older file, selection, reply draft and request but keeps a reveal request", () => {
    const s = loaded(["a"], "cur");
    s.beginOlder();
    s.selected.value = new Set(["a"]);
    s.replyDraft.value = { messageId: "a", chat: "r1" };
    s.reveal.value = "firstUnread";
    s.changeChat();
    expect({
      chat: s.chat.value,
      messages: s.messages.value.length,
      before: s.before.value,
      olderFile: s.olderFile.value,
      pending: s.pendingHistory.value,
      selected: s.selected.value.size,
      reply: s.replyDraft.value,
      reveal: s.reveal.value,
    }).toEqual({ chat: "", messages: 0, before: "", olderFile: null, pending: null, selected: 0, reply: null, reveal: "firstUnread" });
    s.clear();
    expect(s.reveal.value).toBeNull();
  });

  it("ignores events of the chat that was left", () => {
    const s = loaded(["a"]);
    s.changeChat();
    expect(s.applyMessage(ev("message", { room: "r1", message: { id: "b" } }), "r2")).toBe(false);
    expect(s.applyDeleted(ev("messageDeleted", { room: "r1", messageId: "a" }), "r1")).toBe(false);
  });
});
