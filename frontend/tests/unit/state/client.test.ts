import { describe, expect, it } from "vitest";
import { ClientState } from "../../../src/state/client";
import { kKeys, loadExpanded, moveByStep, moveTo, sortByOrder, storedIds, type KeyStore } from "../../../src/state/order";
import { channel } from "../../../src/protocol/records";

class MemoryStore implements KeyStore {
  readonly values = new Map<string, unknown>();
  failing = false;
  constructor(init: Record<string, unknown> = {}) {
    for (const [k, v] of Object.entries(init)) this.values.set(k, v);
  }
  get<T>(key: string): T | undefined {
    if (this.failing) throw new Error("storage broken");
    return this.values.get(key) as T | undefined;
  }
  set(key: string, value: unknown): void {
    if (this.failing) throw new Error("storage broken");
    this.values.set(key, value);
  }
  remove(key: string): void {
    this.values.delete(key);
  }
}

const ch = (id: string, rooms: string[] = [], extra: Record<string, unknown> = {}) => ({ id, name: id.toUpperCase(), rooms: rooms.map((r) => ({ id: r, name: r })), ...extra });

describe("stored lists", () => {
  it.each([
    { name: "a list", value: ["a", "b"], want: ["a", "b"] },
    { name: "duplicates and bad entries", value: ["a", 3, null, "", "a", "b"], want: ["a", "b"] },
    { name: "a text", value: "a,b", want: null },
    { name: "an object", value: { a: 1 }, want: null },
    { name: "nothing", value: undefined, want: null },
  ])("reads $name", ({ value, want }) => {
    const store = new MemoryStore(value === undefined ? {} : { k: value });
    expect(storedIds(store, "k")).toEqual(want);
  });

  it("treats a failing storage as no list", () => {
    const store = new MemoryStore({ k: ["a"] });
    store.failing = true;
    expect(storedIds(store, "k")).toBeNull();
  });

  const channels = [ch("c1", ["r1"]), ch("c2", ["r2"]), ch("c3"), ch("c4", ["r4"])].map((c) => channel(c)!);
  it.each([
    { name: "the expanded list wins", stored: { "mervik.expandedChannels.u": ["c2"], "mervik.collapsedChannels.u": ["c1"] }, want: ["c2"], migrated: false },
    { name: "the collapsed list is taken over", stored: { "mervik.collapsedChannels.u": ["c1"] }, want: ["c2", "c4"], migrated: true },
    { name: "a bad collapsed list is no list", stored: { "mervik.collapsedChannels.u": "c1" }, want: [], migrated: false },
    { name: "nothing stored", stored: {}, want: [], migrated: false },
    { name: "a bad expanded list falls back to the collapsed one", stored: { "mervik.expandedChannels.u": 7, "mervik.collapsedChannels.u": [] }, want: ["c1", "c2", "c4"], migrated: true },
  ])("expanded channels: $name", ({ stored, want, migrated }) => {
    const store = new MemoryStore(stored);
    expect([...loadExpanded(store, "u", channels)].sort()).toEqual(want);
    if (migrated) {
      expect(store.values.get("mervik.expandedChannels.u")).toEqual(want);
      expect(store.values.has("mervik.collapsedChannels.u")).toBe(false);
    }
  });

  it("sorts by the stored order with unknown channels after, in server order", () => {
    const list = ["a", "b", "c", "d"].map((id) => channel({ id })!);
    expect(sortByOrder(list, ["c", "gone", "a"]).map((c) => c.id)).toEqual(["c", "a", "b", "d"]);
    expect(sortByOrder(list, []).map((c) => c.id)).toEqual(["a", "b", "c", "d"]);
  });

  it.each([
    { ids: ["a", "b", "c"], id: "b", step: -1 as const, want: ["b", "a", "c"] },
    { ids: ["a", "b", "c"], id: "b", step: 1 as const, want: ["a", "c", "b"] },
    { ids: ["a", "b", "c"], id: "a", step: -1 as const, want: ["a", "b", "c"] },
    { ids: ["a", "b", "c"], id: "c", step: 1 as const, want: ["a", "b", "c"] },
    { ids: ["a", "b"], id: "x", step: 1 as const, want: ["a", "b"] },
  ])("Alt+arrow moves $id by $step", ({ ids, id, step, want }) => {
    expect(moveByStep(ids, id, step)).toEqual(want);
  });

  it.each([
    { id: "a", target: "c", after: true, want: ["b", "c", "a", "d"] },
    { id: "a", target: "c", after: false, want: ["b", "a", "c", "d"] },
    { id: "d", target: "a", after: false, want: ["d", "a", "b", "c"] },
    { id: "b", target: "b", after: true, want: ["a", "b", "c", "d"] },
    { id: "x", target: "b", after: true, want: ["a", "b", "c", "d"] },
  ])("dropping $id on $target (after: $after)", ({ id, target, after, want }) => {
    expect(moveTo(["a", "b", "c", "d"], id, target, after)).toEqual(want);
  });
});

function snapshot(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return { type: "state", subject: "u1", self: "m1", name: "Я", friendId: "12345678", room: "", ...extra };
}

describe("processing a state", () => {
  it("keeps the lists whose content did not change, so they are not drawn again", () => {
    const s = new ClientState(new MemoryStore());
    const base = {
      rooms: [ch("c1", ["r1"], { unread: 2 })],
      directChats: [{ id: "dm-a", unread: 1 }],
      friends: [{ id: "f1", name: "Аня", friendId: "11111111", online: true }],
    };
    s.apply(snapshot(base), false);
    const before = { channels: s.channels.value, chats: s.directChats.value, friends: s.friends.value, unread: s.unread.value };
    let notified = 0;
    const stop = s.friends.subscribe(() => notified++);
    s.apply(snapshot(structuredClone(base)), false);
    expect(s.channels.value).toBe(before.channels);
    expect(s.directChats.value).toBe(before.chats);
    expect(s.friends.value).toBe(before.friends);
    expect(s.unread.value).toBe(before.unread);
    // One change replaces that list only, with the new content.
    s.apply(snapshot({ ...structuredClone(base), friends: [{ id: "f1", name: "Аня", friendId: "11111111", online: false }] }), false);
    expect(s.friends.value).not.toBe(before.friends);
    expect(s.friends.value[0]!.online).toBe(false);
    expect(s.channels.value).toBe(before.channels);
    stop();
    // Once on subscribing, once for the change.
    expect(notified).toBe(2);
    s.apply(snapshot({ ...structuredClone(base), rooms: [ch("c1", ["r1"], { unread: 5 })] }), false);
    expect(s.unread.value.get("c1")).toBe(5);
    expect(s.channels.value).not.toBe(before.channels);
  });

  it("reads the open chat and the roster chat with and without separate chat", () => {
    const cases = [
      { state: { room: "r1" }, chat: "r1", roster: "r1", separate: false },
      { state: { room: "dm-x" }, chat: "dm-x", roster: "", separate: false },
      { state: { room: "call1", chatRoom: "dm-x" }, chat: "dm-x", roster: "", separate: true },
      { state: { room: "call1", chatRoom: "r2", rosterRoom: "c1" }, chat: "r2", roster: "c1", separate: true },
      { state: { room: "r1", chatRoom: 5 }, chat: "r1", roster: "r1", separate: false },
    ];
    for (const c of cases) {
      const s = new ClientState(new MemoryStore());
      s.apply(snapshot(c.state), false);
      expect([s.chat.value, s.rosterChat.value, s.separateChat.value], JSON.stringify(c.state)).toEqual([c.chat, c.roster, c.separate]);
    }
  });

  it("takes unread counts from integer server counts and drops vanished chats", () => {
    const s = new ClientState(new MemoryStore());
    s.apply(snapshot({ rooms: [ch("c1", ["r1", "r2"], { unread: 3 })], directChats: [{ id: "dm-a", unread: 100 }, { id: "dm-b", unread: 0 }] }), false);
    expect(Object.fromEntries(s.unread.value)).toEqual({ c1: 3, "dm-a": 100 });
    s.drafts.set("r2", "draft");
    s.drafts.set("dm-a", "hi");
    // A room whose server count is not an integer keeps the local count; 0 removes.
    const rooms = [{ ...ch("c1", [], { unread: 0 }), rooms: [{ id: "r2", name: "r2", unread: 2 }, { id: "r1", name: "r1", unread: 1.5 }] }];
    s.apply(snapshot({ rooms, directChats: [{ id: "dm-b", unread: 4 }] }), false);
    expect(Object.fromEntries(s.unread.value)).toEqual({ r2: 2, "dm-b": 4 });
    expect([...s.drafts.keys()]).toEqual(["r2"]);
  });

  it("loads the account's stored order, expanded channels and pins when the account changes", () => {
    const store = new MemoryStore({
      [kKeys.roomOrder + "u1"]: ["c3", "c1"],
      [kKeys.expanded + "u1"]: ["c1"],
      [kKeys.pins + "u1"]: ["dm-a"],
      [kKeys.roomOrder + "u2"]: "broken",
    });
    const s = new ClientState(store);
    s.apply(snapshot({ rooms: [ch("c1", ["r1"]), ch("c2"), ch("c3")], directChats: [{ id: "dm-a", unread: 2 }] }), false);
    expect(s.channels.value.map((c) => c.id)).toEqual(["c3", "c1", "c2"]);
    expect([...s.expanded.value]).toEqual(["c1"]);
    expect(s.pins.value).toEqual(["dm-a"]);
    const change = s.apply(snapshot({ subject: "u2", rooms: [ch("c1"), ch("c2"), ch("c3")], directChats: [{ id: "dm-a" }] }), false);
    expect(change.accountChanged).toBe(true);
    expect(s.channels.value.map((c) => c.id)).toEqual(["c1", "c2", "c3"]);
    expect(s.pins.value).toEqual([]);
    // Counts of the previous account are not carried over.
    expect(s.unread.value.size).toBe(0);
  });

  it("stores the order, the expanded channels and the pins per account", () => {
    const store = new MemoryStore();
    const s = new ClientState(store);
    s.apply(snapshot({ rooms: [ch("c1", ["r"]), ch("c2", ["q"])] }), false);
    s.setOrder(["c2", "c1"]);
    s.toggleExpanded("c2");
    s.setPins(["dm-z"]);
    expect(s.channels.value.map((c) => c.id)).toEqual(["c2", "c1"]);
    expect(store.values.get("mervik.roomOrder.u1")).toEqual(["c2", "c1"]);
    expect(store.values.get("mervik.expandedChannels.u1")).toEqual(["c2"]);
    expect(store.values.get("mervik.directChatPins.u1")).toEqual(["dm-z"]);
    s.toggleExpanded("c2");
    expect(store.values.get("mervik.expandedChannels.u1")).toEqual([]);
    store.failing = true;
    expect(() => s.setOrder(["c1", "c2"])).not.toThrow();
    expect(s.channels.value.map((c) => c.id)).toEqual(["c1", "c2"]);
  });

  it("reads privacy values as null when absent or of the wrong type", () => {
    const s = new ClientState(new MemoryStore());
    s.apply(snapshot({ hideLastSeen: true, hidePlatform: "yes", keepMessagesUnread: false, rejectFriendRequests: 1 }), false);
    expect(s.privacy.value).toEqual({
      rejectFriendRequests: null,
      friendRequestRetry: null,
      hideLastSeen: true,
      hidePlatform: null,
      keepMessagesUnread: false,
    });
  });

  it("reads the social lists, dropping bad entries and invalid public ids", () => {
    const s = new ClientState(new MemoryStore());
    s.apply(
      snapshot({
        friends: [{ id: "f1", friendId: "11111111", name: "Алиса", online: true }, { name: "без id" }, "junk"],
        requests: [{ id: "q1", friendId: "22222222", name: "Борис" }],
        outgoing: ["33333333", "123", 44444444, "05555555"],
        incoming: [{ id: "call1", name: "Звонок", participants: [] }],
        roomInvites: [{ id: "i1", room: "r1", channel: "K", name: "R", from: "Вера" }],
        avatars: { "11111111": "key-a", "22222222": "" },
        fileKey: "fk",
      }),
      false,
    );
    expect(s.friends.value.map((f) => f.id)).toEqual(["f1"]);
    expect(s.requests.value.map((r) => r.name)).toEqual(["Борис"]);
    expect(s.outgoing.value).toEqual(["33333333"]);
    expect(s.incoming.value[0]?.participants).toEqual([]);
    expect(s.roomInvites.value.map((i) => i.from)).toEqual(["Вера"]);
    expect(Object.fromEntries(s.avatars.value)).toEqual({ "11111111": "key-a" });
    expect(s.fileKey.value).toBe(true);
    expect([s.name.value, s.friendId.value, s.self.value]).toEqual(["Я", "12345678", "m1"]);
  });

  it("builds the roster with pending invitees and channel members", () => {
    const s = new ClientState(new MemoryStore());
    s.apply(
      snapshot({
        room: "r1",
        members: [{ id: "m1", friendId: "11111111", name: "Я" }],
        friends: [{ id: "f2", friendId: "22222222", name: "Борис" }],
        pendingVoiceInvitees: ["22222222", "11111111"],
        channelMembers: [
          { id: "m1", friendId: "11111111", name: "Я" },
          { id: "m3", friendId: "33333333", name: "Вера" },
          { id: "m4", friendId: "44444444", name: "Глеб" },
        ],
        pendingRoomInvitees: ["44444444"],
      }),
      false,
    );
    expect(s.roster.value.map((m) => [m.id, m.pending])).toEqual([
      ["m1", false],
      ["pending-22222222", true],
      ["m4", true],
    ]);
    expect(s.roster.value[1]?.name).toBe("Борис");
    expect(s.channelMembers.value.map((m) => m.id)).toEqual(["m3"]);
  });

  it("goes online only with live states and leaves local mode with the first one", () => {
    const s = new ClientState(new MemoryStore());
    s.localSession.value = "local-1";
    s.apply(snapshot(), true);
    expect([s.online.value, s.localSession.value]).toEqual([false, "local-1"]);
    s.apply(snapshot(), false);
    expect([s.online.value, s.localSession.value]).toEqual([true, ""]);
  });

  it("marks everything absent when offline and forgets it all when signed out", () => {
    const s = new ClientState(new MemoryStore());
    s.apply(
      snapshot({
        rooms: [{ ...ch("c1", ["r1"]), count: 3, onlineMembers: [{ name: "A" }], rooms: [{ id: "r1", count: 2, voiceMembers: [{ name: "B" }] }] }],
        friends: [{ id: "f1", online: true, away: true, location: { channelId: "c1", roomId: "r1" } }],
        incoming: [{ id: "call" }],
        roomInvites: [{ id: "i" }],
        call: { id: "call" },
      }),
      false,
    );
    s.markOffline();
    const c = s.channels.value[0]!;
    expect([c.count, c.onlineMembers.length, c.rooms[0]!.count, c.rooms[0]!.voiceMembers.length]).toEqual([0, 0, 0, 0]);
    expect(s.friends.value[0]).toMatchObject({ online: false, away: false, location: null });
    expect([s.incoming.value.length, s.roomInvites.value.length, s.call.value, s.online.value]).toEqual([0, 0, null, false]);
    s.clear();
    expect([s.subject.value, s.channels.value.length, s.friends.value.length, s.unread.value.size]).toEqual(["", 0, 0, 0]);
  });

  it("reports a call that ended", () => {
    const s = new ClientState(new MemoryStore());
    expect(s.apply(snapshot({ call: { id: "c" } }), false).callEnded).toBe(false);
    expect(s.apply(snapshot({ call: { id: "c" } }), false).callEnded).toBe(false);
    expect(s.apply(snapshot({}), false).callEnded).toBe(true);
    expect(s.apply(snapshot({}), false).callEnded).toBe(false);
  });
});
