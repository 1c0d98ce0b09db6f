import { describe, expect, it } from "vitest";
import * as c from "../../../src/protocol/commands";

const tag = "0123456789abcdef01234567";

describe("command builders", () => {
  it.each<[string, c.Command, Record<string, unknown>]>([
    ["join", c.join("r1"), { type: "join", room: "r1" }],
    ["leave", c.leave("r1"), { type: "leave", room: "r1" }],
    ["browse", c.browse("r1"), { type: "browse", room: "r1" }],
    ["browse to a file", c.browse("r1", "a".repeat(24)), { type: "browse", room: "r1", attachmentId: "a".repeat(24) }],
    ["showFriends", c.showFriends(), { type: "showFriends" }],
    ["olderHistory", c.olderHistory("r1", "cur-5"), { type: "olderHistory", room: "r1", request: "cur-5" }],
    ["read", c.read("dm-1", "m9"), { type: "read", room: "dm-1", messageId: "m9" }],
    ["message", c.message("r1", "привет"), { type: "message", room: "r1", text: "привет" }],
    ["message reply with tag", c.message("r1", "да", { replyTo: "m1", clientTag: tag }), { type: "message", room: "r1", text: "да", replyTo: "m1", clientTag: tag }],
    ["uploaded sticker", c.stickerMessage("r1", { stickerId: "s1" }), { type: "message", room: "r1", sticker: true, stickerId: "s1" }],
    [
      "link sticker",
      c.stickerMessage("r1", { link: "https://x/s.png", packId: "p1" }, { replyTo: "m2", clientTag: tag }),
      { type: "message", room: "r1", sticker: true, text: "https://x/s.png", stickerPackId: "p1", replyTo: "m2", clientTag: tag },
    ],
    ["editChatMessage", c.editChatMessage("r1", "m1", "новый", 3, tag), { type: "editChatMessage", room: "r1", messageId: "m1", text: "новый", request: "3", clientTag: tag }],
    ["deleteChatMessage", c.deleteChatMessage("r1", "m1"), { type: "deleteChatMessage", room: "r1", messageId: "m1" }],
    ["deleteChatMessage self only", c.deleteChatMessage("r1", "m1", true), { type: "deleteChatMessage", room: "r1", messageId: "m1", selfOnly: true }],
    [
      "forward to a friend",
      c.forwardMessages("r1", ["m1", "m2"], { friend: "f7" }, tag),
      { type: "forwardMessages", room: "r1", messageIds: ["m1", "m2"], clientTag: tag, to: "f7" },
    ],
    [
      "forward to a room",
      c.forwardMessages("r1", ["m2"], { room: "r9" }, tag),
      { type: "forwardMessages", room: "r1", messageIds: ["m2"], clientTag: tag, targetRoomId: "r9" },
    ],
    ["setReaction", c.setReaction("r1", "m1", "👍"), { type: "setReaction", room: "r1", messageId: "m1", text: "👍" }],
    ["setReaction on the current one removes it", c.setReaction("r1", "m1", "👍", "👍"), { type: "setReaction", room: "r1", messageId: "m1", text: "" }],
    ["setReaction replacing another", c.setReaction("r1", "m1", "🔥", "👍"), { type: "setReaction", room: "r1", messageId: "m1", text: "🔥" }],
    ["viewReactions", c.viewReactions("r1", "m1"), { type: "viewReactions", room: "r1", messageId: "m1" }],
    [
      "createPoll",
      c.createPoll("r1", { question: "Когда?", options: ["Сегодня", "Завтра"], anonymous: true }, { clientTag: tag }),
      { type: "createPoll", room: "r1", poll: { question: "Когда?", options: ["Сегодня", "Завтра"], anonymous: true }, clientTag: tag },
    ],
    ["votePoll", c.votePoll("r1", "m1", 0), { type: "votePoll", room: "r1", messageId: "m1", choice: 0 }],
    ["directActivity", c.directActivity("dm-1", "typing"), { type: "directActivity", room: "dm-1", activity: "typing" }],
    ["directActivity stop", c.directActivity("dm-1", ""), { type: "directActivity", room: "dm-1", activity: "" }],
    ["voiceReplyReady", c.voiceReplyReady(), { type: "voiceReplyReady" }],
    ["answerVoiceReply", c.answerVoiceReply("r1", "m1", "текст"), { type: "answerVoiceReply", room: "r1", messageId: "m1", text: "текст" }],
    ["friend", c.friend("12345678"), { type: "friend", friendId: "12345678" }],
    ["acceptFriend", c.acceptFriend("u1"), { type: "acceptFriend", to: "u1" }],
    ["declineFriend", c.declineFriend("u1"), { type: "declineFriend", to: "u1" }],
    ["declineAllFriendRequests", c.declineAllFriendRequests(), { type: "declineAllFriendRequests" }],
    ["removeFriend", c.removeFriend("u1"), { type: "removeFriend", to: "u1" }],
    ["openDirect", c.openDirect("u1"), { type: "openDirect", to: "u1" }],
    ["closeDirect", c.closeDirect("dm-1"), { type: "closeDirect", room: "dm-1" }],
    ["getFriendProfile", c.getFriendProfile("u1"), { type: "getFriendProfile", to: "u1" }],
    ["setFriendAlias", c.setFriendAlias("u1", "Саша", tag), { type: "setFriendAlias", to: "u1", name: "Саша", clientTag: tag }],
    ["setFriendAlias back to nickname", c.setFriendAlias("u1", "", tag), { type: "setFriendAlias", to: "u1", name: "", clientTag: tag }],
    ["setFriendAlias cut to 32", c.setFriendAlias("u1", "я".repeat(40), tag), { type: "setFriendAlias", to: "u1", name: "я".repeat(32), clientTag: tag }],
    ["getAvatar", c.getAvatar("k1"), { type: "getAvatar", to: "k1" }],
    ["name", c.name("Оля"), { type: "name", name: "Оля" }],
    ["setAvatar", c.setAvatar("QUJD"), { type: "setAvatar", text: "QUJD" }],
    ["setAbout", c.setAbout("Обо мне"), { type: "setAbout", text: "Обо мне" }],
    ["setFriendRequestPrivacy", c.setFriendRequestPrivacy(true), { type: "setFriendRequestPrivacy", enabled: true }],
    ["setFriendRequestPrivacy with retry", c.setFriendRequestPrivacy(false, "nextDay"), { type: "setFriendRequestPrivacy", enabled: false, friendRequestRetry: "nextDay" }],
    ["setLastSeenPrivacy", c.setLastSeenPrivacy(true), { type: "setLastSeenPrivacy", enabled: true }],
    ["setPlatformPrivacy", c.setPlatformPrivacy(false), { type: "setPlatformPrivacy", enabled: false }],
    ["setReadPrivacy", c.setReadPrivacy(true), { type: "setReadPrivacy", enabled: true }],
    ["rotateFriendId", c.rotateFriendId("12345678"), { type: "rotateFriendId", friendId: "12345678" }],
    ["create", c.create("Клуб", ["u1", "u2"], true), { type: "create", browse: true, name: "Клуб", targets: ["u1", "u2"] }],
    ["invite", c.invite("c1", ["u1"]), { type: "invite", room: "c1", targets: ["u1"] }],
    ["inviteRoom", c.inviteRoom("r1", "12345678"), { type: "inviteRoom", room: "r1", friendId: "12345678" }],
    ["inviteVoice", c.inviteVoice("r1", "12345678"), { type: "inviteVoice", room: "r1", friendId: "12345678" }],
    ["acceptRoomInvite", c.answerRoomInvite("acceptRoomInvite", "r1", "i1"), { type: "acceptRoomInvite", room: "r1", inviteId: "i1" }],
    ["declineRoomInvite", c.answerRoomInvite("declineRoomInvite", "r1", "i1"), { type: "declineRoomInvite", room: "r1", inviteId: "i1" }],
    ["declineVoiceInvite", c.answerRoomInvite("declineVoiceInvite", "r1", "i1"), { type: "declineVoiceInvite", room: "r1", inviteId: "i1" }],
    ["renameChannel", c.nameChannel("renameChannel", "c1", "Новое"), { type: "renameChannel", room: "c1", name: "Новое" }],
    ["renameRoom", c.nameChannel("renameRoom", "r1", "Зал"), { type: "renameRoom", room: "r1", name: "Зал" }],
    ["createRoom", c.nameChannel("createRoom", "c1", "Кухня"), { type: "createRoom", room: "c1", name: "Кухня" }],
    ["setChannelAvatar", c.setChannelAvatar("c1", "QUJD"), { type: "setChannelAvatar", room: "c1", text: "QUJD" }],
    ["setRoomIcon", c.setRoomIcon("r1", "music"), { type: "setRoomIcon", room: "r1", icon: "music" }],
    ["deleteChannel", c.removeChannel("deleteChannel", "c1"), { type: "deleteChannel", room: "c1" }],
    ["leaveChannel", c.removeChannel("leaveChannel", "c1"), { type: "leaveChannel", room: "c1" }],
    ["deleteRoom", c.removeChannel("deleteRoom", "r1"), { type: "deleteRoom", room: "r1" }],
    ["moveRoom", c.moveRoom("c1", "r1", "r2", true), { type: "moveRoom", room: "c1", roomId: "r1", targetRoomId: "r2", after: true }],
    ["setMemberPermissions by role", c.setMemberPermissions("c1", "12345678", { roleId: "role1" }), { type: "setMemberPermissions", room: "c1", friendId: "12345678", roleId: "role1" }],
    [
      "setMemberPermissions by list",
      c.setMemberPermissions("c1", "12345678", { permissions: ["invite"], assignableRoles: ["role2"] }),
      { type: "setMemberPermissions", room: "c1", friendId: "12345678", permissions: ["invite"], assignableRoles: ["role2"], editRoomAccess: true },
    ],
    [
      "saveChannelRole new without badge",
      c.saveChannelRole("c1", { roleId: "", name: "Гости", makeDefault: true, badge: null, permissions: ["viewRoom"], assignableRoles: [] }),
      { type: "saveChannelRole", room: "c1", roleId: "", name: "Гости", editRoomAccess: true, makeDefault: true, badge: {}, permissions: ["viewRoom"], assignableRoles: [] },
    ],
    [
      "saveChannelRole with badge",
      c.saveChannelRole("c1", { roleId: "r7", name: "Модер", makeDefault: false, badge: { label: "М", color: "#ff0000" }, permissions: [], assignableRoles: ["r8"] }),
      {
        type: "saveChannelRole",
        room: "c1",
        roleId: "r7",
        name: "Модер",
        editRoomAccess: true,
        makeDefault: false,
        badge: { label: "М", color: "#ff0000" },
        permissions: [],
        assignableRoles: ["r8"],
      },
    ],
    ["deleteChannelRole", c.deleteChannelRole("c1", "r7"), { type: "deleteChannelRole", room: "c1", roleId: "r7" }],
    [
      "editRoomRole",
      c.editRoomRole("r1", "r7", { viewRoom: true, enterRoom: false, sendMessages: null }),
      { type: "editRoomRole", room: "r1", roleId: "r7", permissionChanges: { viewRoom: true, enterRoom: false, sendMessages: null } },
    ],
    ["setMemberBadge", c.setMemberBadge("c1", "12345678", { label: "VIP", color: "#00ff00" }), { type: "setMemberBadge", room: "c1", friendId: "12345678", badge: { label: "VIP", color: "#00ff00" } }],
    ["setMemberBadge removal", c.setMemberBadge("c1", "12345678", null), { type: "setMemberBadge", room: "c1", friendId: "12345678", badge: {} }],
    ["removeChannelMember", c.removeChannelMember("c1", "12345678"), { type: "removeChannelMember", room: "c1", friendId: "12345678" }],
    ["setChannelChatMute", c.setChannelChatMute("c1", "12345678", true), { type: "setChannelChatMute", room: "c1", friendId: "12345678", enabled: true }],
    ["setChannelVoiceMute lift", c.setChannelVoiceMute("r1", "12345678", false), { type: "setChannelVoiceMute", room: "r1", friendId: "12345678", enabled: false }],
    ["removeVoiceMember", c.removeVoiceMember("r1", "v-5"), { type: "removeVoiceMember", room: "r1", to: "v-5" }],
    ["call", c.call(["u1", "u2"]), { type: "call", targets: ["u1", "u2"] }],
    ["call replacing voice", c.call(["u1"], "v7"), { type: "call", targets: ["u1"], replaceVoice: "v7" }],
    ["acceptCall", c.acceptCall("call1", "inv1"), { type: "acceptCall", room: "call1", inviteId: "inv1" }],
    ["acceptCall replacing voice", c.acceptCall("call1", "inv1", "v7"), { type: "acceptCall", room: "call1", inviteId: "inv1", replaceVoice: "v7" }],
    ["declineCall", c.declineCall("call1", "inv1"), { type: "declineCall", room: "call1", inviteId: "inv1" }],
    ["inviteCall", c.inviteCall("call1", "u3"), { type: "inviteCall", room: "call1", to: "u3" }],
    ["hangup", c.hangup("call1"), { type: "hangup", room: "call1" }],
    [
      "voice join",
      c.voice({ room: "r1", experimental: false, muted: true, manualMute: true, deaf: false, from: "" }),
      { type: "voice", room: "r1", enabled: true, experimental: false, voiceMuteSupported: true, muted: true, manualMute: true, deaf: false, from: "" },
    ],
    [
      "voice join from an invitation replacing voice",
      c.voice({ room: "r1", experimental: true, muted: false, manualMute: false, deaf: true, from: "v1", replaceVoice: "v0", inviteId: "i3" }),
      {
        type: "voice",
        room: "r1",
        enabled: true,
        experimental: true,
        voiceMuteSupported: true,
        muted: false,
        manualMute: false,
        deaf: true,
        from: "v1",
        replaceVoice: "v0",
        inviteId: "i3",
      },
    ],
    ["voice leave", c.leaveVoice("r1", "v1"), { type: "voice", room: "r1", from: "v1", enabled: false }],
    [
      "signal",
      c.signal("r1", "v1", "v2", { description: { type: "offer", sdp: "x" }, revision: 2, relayTCP: true }),
      { type: "signal", room: "r1", from: "v1", to: "v2", data: { description: { type: "offer", sdp: "x" }, revision: 2, relayTCP: true } },
    ],
    ["disconnectRemoteVoice", c.disconnectRemoteVoice("v9"), { type: "disconnectRemoteVoice", to: "v9" }],
  ])("%s", (_name, command, expected) => {
    // The wire form is what counts: compare the JSON the server receives.
    expect(JSON.parse(JSON.stringify(command))).toEqual(expected);
  });

  it("makes one deletion per message in display order", () => {
    expect(c.deleteChatMessages("r1", ["m3", "m1", "m2"], true).map((x) => [x.messageId, x.selfOnly])).toEqual([
      ["m3", true],
      ["m1", true],
      ["m2", true],
    ]);
  });

  it.each([
    { targets: [], ok: false },
    { targets: ["a"], ok: true },
    { targets: ["a", "b", "c", "d", "e", "f", "g"], ok: true },
    { targets: ["a", "b", "c", "d", "e", "f", "g", "h"], ok: false },
  ])("a call with $targets.length targets is accepted: $ok", ({ targets, ok }) => {
    if (ok) expect(c.call(targets).targets).toEqual(targets);
    else expect(() => c.call(targets)).toThrow(RangeError);
  });

  it.each([
    { label: "", ok: false },
    { label: "А", ok: true },
    { label: "б".repeat(32), ok: true },
    { label: "б".repeat(33), ok: false },
  ])("a badge label of $label.length characters is accepted: $ok", ({ label, ok }) => {
    const make = () => c.setMemberBadge("c1", "12345678", { label, color: "#fff" });
    if (ok) expect(make().badge).toEqual({ label, color: "#fff" });
    else expect(make).toThrow(RangeError);
  });

  it("keeps its own copy of the lists it was given", () => {
    const ids = ["m1"];
    const command = c.forwardMessages("r1", ids, { room: "r2" }, tag);
    ids.push("m2");
    expect(command.messageIds).toEqual(["m1"]);
  });

  it.each([
    { roomModeration: true, channel: "c1", room: "r1", scope: "r1" },
    { roomModeration: false, channel: "c1", room: "r1", scope: "c1" },
    { roomModeration: true, channel: "c1", room: undefined, scope: "c1" },
    { roomModeration: true, channel: "c1", room: "c1", scope: "c1" },
  ])("moderation scope with roomModeration $roomModeration and room $room is $scope", ({ roomModeration, channel, room, scope }) => {
    expect(c.moderationScope(roomModeration, channel, room)).toBe(scope);
  });

  it.each([
    { uuid: "3F2504E0-4F89-11D3-9A0C-0305E82C3301", tag: "3f2504e04f8911d39a0c0305" },
    { uuid: "00000000-0000-4000-8000-000000000000", tag: "000000000000400080000000" },
  ])("client tag of $uuid", ({ uuid, tag: expected }) => {
    const made = c.newClientTag(() => uuid);
    expect(made).toBe(expected);
    expect(c.isClientTag(made)).toBe(true);
  });

  it("makes fresh valid client tags by default", () => {
    const a = c.newClientTag();
    const b = c.newClientTag();
    expect(c.isClientTag(a) && c.isClientTag(b)).toBe(true);
    expect(a).not.toBe(b);
  });

  it.each(["", "0123456789ABCDEF01234567", "0123456789abcdef0123456", "0123456789abcdef012345678", "0123456789abcdef0123456g"])(
    "rejects %j as a client tag",
    (text) => {
      expect(c.isClientTag(text)).toBe(false);
    },
  );
});
