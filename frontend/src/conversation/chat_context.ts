// What the open chat allows, read from the client state: its kind, whether writing is allowed,
// and the settings the menu, the editing and the deletion rules take.

import { hasFlag, type ServerFlags } from "../protocol/flags";
import { hasParticipationLimits, holdsPermission, type Permission } from "../protocol/permissions";
import type { Channel, DirectChat } from "../protocol/records";
import type { DeleteSetting } from "./deletion";
import type { ChatKind, EditSetting } from "./edit_window";

// The parts of the client state these rules read.
export interface ChatSource {
  chat: string;
  online: boolean;
  flags: ServerFlags;
  channels: readonly Channel[];
  directChats: readonly DirectChat[];
  callId: string;
}

// The channel holding `chat` and the room within it (undefined when `chat` is the channel).
export function findChannel(channels: readonly Channel[], chat: string): { channel: Channel; room: Channel | undefined } | null {
  for (const channel of channels) {
    if (channel.id === chat) return { channel, room: undefined };
    const room = channel.rooms.find((r) => r.id === chat);
    if (room) return { channel, room };
  }
  return null;
}

export function chatKind(s: ChatSource): ChatKind {
  if (s.chat.startsWith("dm-") || s.directChats.some((d) => d.id === s.chat)) return "direct";
  if (s.callId !== "" && s.callId === s.chat) return "call";
  return "channel";
}

// Whether the account holds `permission` in the open chat; chats without participation limits
// (direct chats, calls, channels of older servers) allow everything.
export function chatPermission(s: ChatSource, permission: Permission): boolean {
  const found = findChannel(s.channels, s.chat);
  if (!found || !hasParticipationLimits(found.channel)) return true;
  return holdsPermission(found.channel, permission, found.room?.id);
}

// The account's chat restriction in the open chat that is still running at `now`: its deadline,
// or null.
export function chatRestriction(s: ChatSource, now: number): Date | null {
  const found = findChannel(s.channels, s.chat);
  if (!found) return null;
  for (const text of [found.room?.chatMutedUntil ?? "", found.channel.chatMutedUntil]) {
    const until = Date.parse(text);
    if (Number.isFinite(until) && until > now) return new Date(until);
  }
  return null;
}

// Online, a chat open, a writable direct chat, no chat restriction and "sendMessages" allowed.
export function writingAllowed(s: ChatSource, now: number): boolean {
  if (!s.online || s.chat === "") return false;
  const direct = s.directChats.find((d) => d.id === s.chat);
  if (direct && !direct.canWrite) return false;
  return chatRestriction(s, now) === null && chatPermission(s, "sendMessages");
}

export function editSetting(s: ChatSource, now: number): EditSetting {
  return { chatKind: chatKind(s), writingAllowed: writingAllowed(s, now), editingSupported: hasFlag(s.flags, "messageEditing") };
}

export function deleteSetting(s: ChatSource): DeleteSetting {
  const found = findChannel(s.channels, s.chat);
  return {
    ownDeletion: hasFlag(s.flags, "ownMessageDeletion"),
    chatModeration: hasFlag(s.flags, "channelChatModeration"),
    deletePermission: found !== null && holdsPermission(found.channel, "deleteChatMessages", found.room?.id),
  };
}

// What the history and the message menu offer in the open chat.
export interface ViewSetting {
  online: boolean;
  writingAllowed: boolean;
  // Reaction bars are drawn ("messageReactions").
  reactions: boolean;
  // Reactions may be given: online and, in channels with roles, "addReactions".
  canReact: boolean;
  replies: boolean;
  forwarding: boolean;
  receipts: boolean;
  // Selection boxes: in the desktop shell, or with server forwarding.
  selection: boolean;
  desktop: boolean;
  direct: boolean;
  edit: EditSetting;
  delete: DeleteSetting;
}

export function viewSetting(s: ChatSource, desktop: boolean, now: number): ViewSetting {
  const forwarding = hasFlag(s.flags, "messageForwarding");
  const writing = writingAllowed(s, now);
  return {
    online: s.online,
    writingAllowed: writing,
    reactions: hasFlag(s.flags, "messageReactions"),
    canReact: hasFlag(s.flags, "messageReactions") && s.online && chatPermission(s, "addReactions"),
    replies: hasFlag(s.flags, "messageReplies"),
    forwarding,
    receipts: hasFlag(s.flags, "messageReceipts"),
    selection: desktop || forwarding,
    desktop,
    direct: chatKind(s) === "direct",
    edit: { chatKind: chatKind(s), writingAllowed: writing, editingSupported: hasFlag(s.flags, "messageEditing") },
    delete: deleteSetting(s),
  };
}
