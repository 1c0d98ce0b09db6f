import { describe, expect, it } from "vitest";
import { flagNames, hasFlag, kBooleanFlags, readFlags } from "../../../src/protocol/flags";
import { decodeState, isPublicFriendId } from "../../../src/protocol/state";
import { holdsPermission, kPermissionGroups, kPermissions, hasParticipationLimits } from "../../../src/protocol/permissions";
import { channel } from "../../../src/protocol/records";

describe("capability flags", () => {
  it("are all off for an older server that sends none", () => {
    const flags = readFlags({ subject: "a" });
    for (const name of kBooleanFlags) expect(hasFlag(flags, name)).toBe(false);
    expect(flags).toMatchObject({ directVoice: false, avatars: null, directChats: false, chatRoom: null, rosterRoom: null });
    expect(flagNames(flags).size).toBe(0);
  });

  it.each(kBooleanFlags)("reads %s only when it is exactly true", (name) => {
    expect(hasFlag(readFlags({ [name]: true }), name)).toBe(true);
    expect(hasFlag(readFlags({ [name]: "true" }), name)).toBe(false);
    expect(hasFlag(readFlags({ [name]: 1 }), name)).toBe(false);
  });

  it.each([
    { raw: { voiceProtocol: 1 }, directVoice: true },
    { raw: { voiceProtocol: 2 }, directVoice: false },
    { raw: { voiceProtocol: "1" }, directVoice: false },
  ])("direct voice for voiceProtocol $raw.voiceProtocol is $directVoice", ({ raw, directVoice }) => {
    expect(readFlags(raw).directVoice).toBe(directVoice);
  });

  it("reads the avatar map, the direct chat list and the separate chat and roster", () => {
    const flags = readFlags({ avatars: { "12345678": "k1", bad: 5 }, directChats: [], chatRoom: "", rosterRoom: "c1" });
    expect(flags.avatars).toEqual({ "12345678": "k1" });
    expect(flags.directChats).toBe(true);
    expect(flags.chatRoom).toBe("");
    expect(flags.rosterRoom).toBe("c1");
    expect([...flagNames(flags)].sort()).toEqual(["avatars", "chatRoom", "directChats", "rosterRoom"]);
  });

  it.each([
    { raw: {}, directChats: false },
    { raw: { directChats: [] }, directChats: true },
    { raw: { directChats: null }, directChats: false },
  ])("direct chats with $raw keep the feature: $directChats", ({ raw, directChats }) => {
    const state = decodeState(raw);
    expect(state.flags.directChats).toBe(directChats);
    expect(state.directChats).toEqual([]);
  });
});

describe("state snapshot", () => {
  it("reads absent lists as empty and absent privacy settings as unsupported", () => {
    const state = decodeState({});
    expect(state).toMatchObject({
      rooms: [],
      directChats: [],
      friends: [],
      requests: [],
      outgoing: [],
      incoming: [],
      roomInvites: [],
      members: [],
      pendingVoiceInvitees: [],
      voiceInvitations: false,
      call: null,
      remoteVoice: null,
      rejectFriendRequests: null,
      friendRequestRetry: null,
      hideLastSeen: null,
      hidePlatform: null,
      keepMessagesUnread: null,
      fileKey: null,
      chatRoom: null,
      steamAudience: null,
    });
  });

  it.each([
    { field: "rejectFriendRequests", value: true, read: true },
    { field: "rejectFriendRequests", value: "yes", read: null },
    { field: "hideLastSeen", value: false, read: false },
    { field: "hidePlatform", value: 0, read: null },
    { field: "keepMessagesUnread", value: true, read: true },
    { field: "friendRequestRetry", value: "nextMonth", read: "nextMonth" },
    { field: "friendRequestRetry", value: "sometimes", read: null },
    { field: "steamAudience", value: "friends", read: "friends" },
    { field: "steamAudience", value: "all", read: null },
  ])("reads $field = $value as $read", ({ field, value, read }) => {
    expect((decodeState({ [field]: value }) as unknown as Record<string, unknown>)[field]).toBe(read);
  });

  it("keeps only valid public ids among sent requests", () => {
    expect(decodeState({ outgoing: ["12345678", "02345678", "1234567", "abcdefgh", 12345678, "98765432"] }).outgoing).toEqual(["12345678", "98765432"]);
  });

  it("reads voice invitations as supported once the list is present, even empty", () => {
    expect(decodeState({ pendingVoiceInvitees: [] }).voiceInvitations).toBe(true);
  });

  it("decodes the records it holds", () => {
    const state = decodeState({
      subject: "acc1",
      self: "m1",
      rooms: [{ id: "c1", name: "Канал", owner: true, rooms: [{ id: "r1", name: "Комната", icon: "music", canEnter: false, unread: 2 }], count: 3 }, { name: "no id" }],
      directChats: [{ id: "dm-u1", name: "Оля", closed: false, lastMessage: 17, unread: 1 }],
      friends: [{ id: "u1", friendId: "12345678", name: "Оля", online: true, location: { channelId: "c1", roomId: "r1" } }],
      incoming: [{ id: "call1", inviteId: "i1", name: "Звонок", participants: [] }, { id: "call2", inviteId: "i2" }],
      call: { id: "call1", name: "Звонок", waiting: true, invitees: [{ friendId: "12345678", name: "Оля" }] },
      localSession: "ls1",
    });
    expect(state.rooms).toHaveLength(1);
    expect(state.rooms[0]).toMatchObject({ id: "c1", owner: true, count: 3, canEnter: true });
    expect(state.rooms[0]!.rooms[0]).toMatchObject({ id: "r1", icon: "music", canEnter: false, unread: 2 });
    expect(state.directChats[0]).toMatchObject({ id: "dm-u1", canWrite: true, closed: false, lastMessage: 17, unread: 1 });
    expect(state.friends[0]!.location).toEqual({ channelId: "c1", roomId: "r1" });
    expect(state.incoming.map((c) => c.participants)).toEqual([[], undefined]);
    expect(state.call).toMatchObject({ id: "call1", waiting: true });
    expect(state.localSession).toBe("ls1");
  });

  it.each([
    ["12345678", true],
    ["00000000", false],
    ["1234567", false],
    ["123456789", false],
    ["1234567a", false],
  ])("%s is a public friend id: %s", (text, ok) => {
    expect(isPublicFriendId(text)).toBe(ok);
  });
});

describe("permissions", () => {
  const base = channel({
    id: "c1",
    permissions: ["invite", "sendMessages"],
    permissionOverrides: { r1: { sendMessages: false, viewRoom: true } },
    defaultRoleId: "role0",
  })!;

  it.each([
    { permission: "invite", room: undefined, holds: true },
    { permission: "sendMessages", room: undefined, holds: true },
    { permission: "sendMessages", room: "r1", holds: false },
    { permission: "viewRoom", room: "r1", holds: true },
    { permission: "viewRoom", room: "r2", holds: false },
    { permission: "invite", room: "r1", holds: true },
  ] as const)("$permission in room $room: $holds", ({ permission, room, holds }) => {
    expect(holdsPermission(base, permission, room)).toBe(holds);
  });

  it("gives the owner every permission", () => {
    const owned = { ...base, owner: true };
    for (const p of kPermissions) expect(holdsPermission(owned, p, "r1")).toBe(true);
  });

  it("lists every permission once, in four groups", () => {
    expect(kPermissionGroups.map((g) => g.title)).toEqual(["Канал", "Комнаты", "Чат", "Эфир"]);
    expect(new Set(kPermissions).size).toBe(20);
  });

  it("limits participation only on servers with roles", () => {
    expect(hasParticipationLimits(base)).toBe(true);
    expect(hasParticipationLimits(channel({ id: "c2" })!)).toBe(false);
  });
});
