import { describe, expect, it } from "vitest";
import { decodeEvent, type EventOf, type EventType } from "../../../src/protocol/events";
import {
  appendMessage,
  applyDeleted,
  applyEdited,
  applyPoll,
  applyPreview,
  applyReactions,
  applyReceipt,
  replyDraftSurvives,
} from "../../../src/protocol/message_list";
import { message, type Message } from "../../../src/protocol/records";

function m(id: string, extra: Record<string, unknown> = {}): Message {
  return message({ id, ...extra })!;
}

function ev<K extends EventType>(type: K, fields: Record<string, unknown>): EventOf<K> {
  const e = decodeEvent({ type, ...fields });
  if (e === null || e.type !== type) throw new Error(`bad ${type}`);
  return e as EventOf<K>;
}

const list = () => [
  m("m1", { text: "первое", preview: { site: "S" }, revision: 0 }),
  m("m2", { replyTo: "m1", quote: { name: "A", kind: "text", text: "первое" } }),
  m("m3", { mine: true, receipt: "read" }),
  m("m4", { mine: true, receipt: "sent" }),
];

describe("message list changes", () => {
  it("replaces an echoed message and appends a new one", () => {
    const echoed = appendMessage(list(), m("m4", { text: "эхо" }));
    expect(echoed.map((x) => x.id)).toEqual(["m1", "m2", "m3", "m4"]);
    expect(echoed[3]!.text).toBe("эхо");
    expect(appendMessage(list(), m("m5")).map((x) => x.id)).toEqual(["m1", "m2", "m3", "m4", "m5"]);
  });

  it("replaces an edited text, drops its preview and requotes replies", () => {
    const before = list();
    const after = applyEdited(before, ev("messageEdited", { room: "r1", messageId: "m1", text: "новое", revision: 1, quote: { name: "A", kind: "text", text: "новое" } }));
    expect(after[0]).toMatchObject({ text: "новое", revision: 1, preview: null });
    expect(after[1]!.quote).toEqual({ name: "A", kind: "text", text: "новое" });
    expect(before[0]!.text).toBe("первое");
  });

  it("removes a deleted message and the quotes of its replies", () => {
    const after = applyDeleted(list(), "m1");
    expect(after.map((x) => x.id)).toEqual(["m2", "m3", "m4"]);
    expect(after[0]!.quote).toBeNull();
    expect(replyDraftSurvives("m1", after)).toBe(false);
    expect(replyDraftSurvives("m2", after)).toBe(true);
    expect(replyDraftSurvives("", after)).toBe(false);
  });

  it("keeps read messages read when a later delivery receipt arrives", () => {
    const after = applyReceipt(list(), ev("messageReceipt", { room: "r1", receipt: "delivered", messageIds: ["m3", "m4", "m9"] }));
    expect(after.map((x) => x.receipt)).toEqual([undefined, undefined, "read", "delivered"]);
  });

  it.each([
    { name: "preview", apply: (l: Message[]) => applyPreview(l, ev("messagePreview", { messageId: "m2", preview: { title: "T" } })), field: "preview" as const },
    { name: "reactions", apply: (l: Message[]) => applyReactions(l, ev("reactionsUpdated", { messageId: "m2", reactions: { counts: { "👍": 1 } } })), field: "reactions" as const },
    { name: "poll", apply: (l: Message[]) => applyPoll(l, ev("pollUpdated", { messageId: "m2", poll: { options: [] } })), field: "poll" as const },
  ])("sets the $name of the named message only", ({ apply, field }) => {
    const after = apply(list());
    expect(after[1]![field]).not.toBeNull();
    expect([after[2]![field], after[3]![field]]).toEqual([null, null]);
  });
});
