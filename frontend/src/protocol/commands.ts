// Builders for every command the page sends to the server. Each returns the command object that
// goes to CommandSender.send; optional fields are left out unless given, because older servers
// reject fields they do not know in some commands.

import type { Command } from "../commands";
import type { Badge } from "./records";

export type { Command };

// A fresh client tag: 24 lowercase hex digits (the first 24 of a random UUID).
export function newClientTag(uuid: () => string = () => crypto.randomUUID()): string {
  return uuid().replace(/-/g, "").slice(0, 24).toLowerCase();
}

export function isClientTag(text: string): boolean {
  return /^[0-9a-f]{24}$/.test(text);
}

function withOptional(command: Command, optional: Record<string, unknown>): Command {
  for (const [key, value] of Object.entries(optional)) if (value !== undefined && value !== "") command[key] = value;
  return command;
}

// ---- chats, history and messages

export const join = (room: string): Command => ({ type: "join", room });
export const leave = (room: string): Command => ({ type: "leave", room });
export const browse = (room: string, attachmentId?: string): Command => withOptional({ type: "browse", room }, { attachmentId });
export const showFriends = (): Command => ({ type: "showFriends" });
export const olderHistory = (room: string, before: string): Command => ({ type: "olderHistory", room, request: before });
export const read = (room: string, messageId: string): Command => ({ type: "read", room, messageId });

export function message(room: string, text: string, opts: { replyTo?: string; clientTag?: string } = {}): Command {
  return withOptional({ type: "message", room, text }, { replyTo: opts.replyTo, clientTag: opts.clientTag });
}

// Either an uploaded sticker ("stickerId") or a link sticker, of a server pack or (empty pack id)
// of the user's own library.
export type StickerChoice = { stickerId: string } | { link: string; packId: string };

export function stickerMessage(room: string, sticker: StickerChoice, opts: { replyTo?: string; clientTag?: string } = {}): Command {
  const command: Command = { type: "message", room, sticker: true };
  if ("stickerId" in sticker) command.stickerId = sticker.stickerId;
  else {
    command.text = sticker.link;
    if (sticker.packId !== "") command.stickerPackId = sticker.packId;
  }
  return withOptional(command, { replyTo: opts.replyTo, clientTag: opts.clientTag });
}

// `revision` is the message's current edit count; the server refuses edits of a newer text.
export function editChatMessage(room: string, messageId: string, text: string, revision: number, clientTag: string): Command {
  return { type: "editChatMessage", room, messageId, text, request: String(revision), clientTag };
}

export function deleteChatMessage(room: string, messageId: string, selfOnly = false): Command {
  return withOptional({ type: "deleteChatMessage", room, messageId }, { selfOnly: selfOnly ? true : undefined });
}

// One deletion per message, in the order the messages are shown.
export function deleteChatMessages(room: string, messageIdsInDisplayOrder: readonly string[], selfOnly = false): Command[] {
  return messageIdsInDisplayOrder.map((id) => deleteChatMessage(room, id, selfOnly));
}

export type ForwardTarget = { friend: string } | { room: string };

export function forwardMessages(room: string, messageIds: readonly string[], target: ForwardTarget, clientTag: string): Command {
  const command: Command = { type: "forwardMessages", room, messageIds: [...messageIds], clientTag };
  if ("friend" in target) command.to = target.friend;
  else command.targetRoomId = target.room;
  return command;
}

// Choosing the reaction the account already gave removes it (empty text).
export function setReaction(room: string, messageId: string, emoji: string, current = ""): Command {
  return { type: "setReaction", room, messageId, text: emoji === current ? "" : emoji };
}

export const viewReactions = (room: string, messageId: string): Command => ({ type: "viewReactions", room, messageId });

export interface PollDraft {
  question: string;
  options: readonly string[];
  anonymous: boolean;
}

export function createPoll(room: string, draft: PollDraft, opts: { replyTo?: string; clientTag?: string } = {}): Command {
  const poll = { question: draft.question, options: [...draft.options], anonymous: draft.anonymous };
  return withOptional({ type: "createPoll", room, poll }, { replyTo: opts.replyTo, clientTag: opts.clientTag });
}

export const votePoll = (room: string, messageId: string, choice: number): Command => ({ type: "votePoll", room, messageId, choice });

export type Activity = "typing" | "photo" | "file" | "emoji" | "";

// Empty activity stops the indicator.
export const directActivity = (room: string, activity: Activity): Command => ({ type: "directActivity", room, activity });
export const voiceReplyReady = (): Command => ({ type: "voiceReplyReady" });
// Empty text tells the server that recognition failed.
export const answerVoiceReply = (room: string, messageId: string, text: string): Command => ({
  type: "answerVoiceReply",
  room,
  messageId,
  text,
});

// ---- friends and profile

export const kAliasMaxChars = 32;

export const friend = (friendId: string): Command => ({ type: "friend", friendId });
export const acceptFriend = (to: string): Command => ({ type: "acceptFriend", to });
export const declineFriend = (to: string): Command => ({ type: "declineFriend", to });
export const declineAllFriendRequests = (): Command => ({ type: "declineAllFriendRequests" });
export const removeFriend = (to: string): Command => ({ type: "removeFriend", to });
export const openDirect = (to: string): Command => ({ type: "openDirect", to });
export const closeDirect = (room: string): Command => ({ type: "closeDirect", room });
export const getFriendProfile = (to: string): Command => ({ type: "getFriendProfile", to });

// Empty name returns to the friend's nickname; longer names are cut to the allowed length.
export function setFriendAlias(to: string, name: string, clientTag: string): Command {
  return { type: "setFriendAlias", to, name: [...name].slice(0, kAliasMaxChars).join(""), clientTag };
}

export const getAvatar = (key: string): Command => ({ type: "getAvatar", to: key });
export const name = (newName: string): Command => ({ type: "name", name: newName });
export const setAvatar = (base64Image: string): Command => ({ type: "setAvatar", text: base64Image });
export const setAbout = (text: string): Command => ({ type: "setAbout", text });

export type FriendRequestRetry = "immediate" | "nextDay" | "nextMonth" | "never";

export function setFriendRequestPrivacy(enabled: boolean, retry?: FriendRequestRetry): Command {
  return withOptional({ type: "setFriendRequestPrivacy", enabled }, { friendRequestRetry: retry });
}

export const setLastSeenPrivacy = (enabled: boolean): Command => ({ type: "setLastSeenPrivacy", enabled });
export const setPlatformPrivacy = (enabled: boolean): Command => ({ type: "setPlatformPrivacy", enabled });
export const setReadPrivacy = (enabled: boolean): Command => ({ type: "setReadPrivacy", enabled });
export const rotateFriendId = (currentFriendId: string): Command => ({ type: "rotateFriendId", friendId: currentFriendId });

// ---- channels, rooms and moderation

// `browse` is true on servers with a separate open chat ("chatRoom").
export const create = (nameText: string, targets: readonly string[], browse: boolean): Command => ({
  type: "create",
  browse,
  name: nameText,
  targets: [...targets],
});
export const invite = (channelId: string, targets: readonly string[]): Command => ({ type: "invite", room: channelId, targets: [...targets] });
export const inviteRoom = (rosterRoom: string, friendId: string): Command => ({ type: "inviteRoom", room: rosterRoom, friendId });
export const inviteVoice = (room: string, friendId: string): Command => ({ type: "inviteVoice", room, friendId });

export type InviteAnswer = "acceptRoomInvite" | "declineRoomInvite" | "declineVoiceInvite";
export const answerRoomInvite = (answer: InviteAnswer, room: string, inviteId: string): Command => ({ type: answer, room, inviteId });

export type ChannelNaming = "renameChannel" | "renameRoom" | "createRoom";
export const nameChannel = (command: ChannelNaming, room: string, nameText: string): Command => ({ type: command, room, name: nameText });
export const setChannelAvatar = (room: string, base64Image: string): Command => ({ type: "setChannelAvatar", room, text: base64Image });
export const setRoomIcon = (room: string, icon: string): Command => ({ type: "setRoomIcon", room, icon });

export type ChannelRemoval = "deleteChannel" | "leaveChannel" | "deleteRoom";
export const removeChannel = (command: ChannelRemoval, room: string): Command => ({ type: command, room });

export const moveRoom = (channelId: string, roomId: string, targetRoomId: string, after: boolean): Command => ({
  type: "moveRoom",
  room: channelId,
  roomId,
  targetRoomId,
  after,
});

export type MemberPermissions = { roleId: string } | { permissions: readonly string[]; assignableRoles: readonly string[] };

export function setMemberPermissions(room: string, friendId: string, grant: MemberPermissions): Command {
  if ("roleId" in grant) return { type: "setMemberPermissions", room, friendId, roleId: grant.roleId };
  return {
    type: "setMemberPermissions",
    room,
    friendId,
    permissions: [...grant.permissions],
    assignableRoles: [...grant.assignableRoles],
    editRoomAccess: true,
  };
}

export interface RoleDraft {
  // Empty for a new role.
  roleId: string;
  name: string;
  makeDefault: boolean;
  badge: Badge | null;
  permissions: readonly string[];
  assignableRoles: readonly string[];
}

export function saveChannelRole(room: string, role: RoleDraft): Command {
  return {
    type: "saveChannelRole",
    room,
    roleId: role.roleId,
    name: role.name,
    editRoomAccess: true,
    makeDefault: role.makeDefault,
    badge: role.badge ? { label: role.badge.label, color: role.badge.color } : {},
    permissions: [...role.permissions],
    assignableRoles: [...role.assignableRoles],
  };
}

export const deleteChannelRole = (room: string, roleId: string): Command => ({ type: "deleteChannelRole", room, roleId });

// null returns a permission to the channel's setting.
export function editRoomRole(roomId: string, roleId: string, changes: Readonly<Record<string, boolean | null>>): Command {
  return { type: "editRoomRole", room: roomId, roleId, permissionChanges: { ...changes } };
}

export const kBadgeMaxChars = 32;

// null removes the badge. Throws RangeError for a label outside 1 to 32 characters.
export function setMemberBadge(room: string, friendId: string, value: Badge | null): Command {
  if (value && (value.label.length === 0 || [...value.label].length > kBadgeMaxChars)) {
    throw new RangeError(`badge label must have 1 to ${kBadgeMaxChars} characters`);
  }
  return { type: "setMemberBadge", room, friendId, badge: value ? { label: value.label, color: value.color } : {} };
}

export const removeChannelMember = (room: string, friendId: string): Command => ({ type: "removeChannelMember", room, friendId });
export const setChannelChatMute = (scope: string, friendId: string, enabled: boolean): Command => ({
  type: "setChannelChatMute",
  room: scope,
  friendId,
  enabled,
});
export const setChannelVoiceMute = (scope: string, friendId: string, enabled: boolean): Command => ({
  type: "setChannelVoiceMute",
  room: scope,
  friendId,
  enabled,
});
export const removeVoiceMember = (room: string, voiceId: string): Command => ({ type: "removeVoiceMember", room, to: voiceId });

// The room moderation commands act on: the room itself when the server scopes restrictions to
// rooms and the target is a room of the channel, otherwise the channel.
export function moderationScope(roomModeration: boolean, channelId: string, roomId?: string): string {
  return roomModeration && roomId !== undefined && roomId !== "" && roomId !== channelId ? roomId : channelId;
}

// ---- calls and voice

export const kMaxCallTargets = 7;

// `replaceVoice`: the voice id of the account's air on another device, which the call takes over.
// Throws RangeError unless there are 1 to 7 targets.
export function call(targets: readonly string[], replaceVoice?: string): Command {
  if (targets.length < 1 || targets.length > kMaxCallTargets) throw new RangeError(`a call needs 1 to ${kMaxCallTargets} friends`);
  return withOptional({ type: "call", targets: [...targets] }, { replaceVoice });
}

export function acceptCall(callId: string, inviteId: string, replaceVoice?: string): Command {
  return withOptional({ type: "acceptCall", room: callId, inviteId }, { replaceVoice });
}

// The invite id is sent even when empty: the server matches it against the invitation.
export const declineCall = (callId: string, inviteId: string): Command => ({ type: "declineCall", room: callId, inviteId });
export const inviteCall = (callId: string, to: string): Command => ({ type: "inviteCall", room: callId, to });
export const hangup = (callId: string): Command => ({ type: "hangup", room: callId });

export interface VoiceState {
  room: string;
  experimental: boolean;
  muted: boolean;
  manualMute: boolean;
  deaf: boolean;
  // Own voice id; empty before the first roster.
  from: string;
  // The voice id of the air on another device that this join takes over.
  replaceVoice?: string;
  inviteId?: string;
}

// Joining air and every later change of mute, deafen or press state.
export function voice(state: VoiceState): Command {
  const command: Command = {
    type: "voice",
    room: state.room,
    enabled: true,
    experimental: state.experimental,
    voiceMuteSupported: true,
    muted: state.muted,
    manualMute: state.manualMute,
    deaf: state.deaf,
    from: state.from,
  };
  return withOptional(command, { replaceVoice: state.replaceVoice, inviteId: state.inviteId });
}

export const leaveVoice = (room: string, from: string): Command => ({ type: "voice", room, from, enabled: false });

export interface SignalData {
  description?: unknown;
  candidate?: unknown;
  revision?: number;
  relayTCP?: boolean;
}

export const signal = (room: string, from: string, to: string, data: SignalData): Command => ({ type: "signal", room, from, to, data: { ...data } });
export const disconnectRemoteVoice = (voiceId: string): Command => ({ type: "disconnectRemoteVoice", to: voiceId });
