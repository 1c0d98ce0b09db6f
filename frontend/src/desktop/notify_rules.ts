// What the desktop notifications say: the texts of message, social and moderation
// notifications, with the user's privacy choice applied. Pure functions; the wiring decides
// when to show them.

import type { ModerationNotice } from "../protocol/moderation";
import type { Channel, Friend, FriendRequest, IncomingCall, RoomInvite } from "../protocol/records";

// How much a notification may reveal.
export type NotificationPrivacy = "show" | "hideMessage" | "hideSenderAndMessage";

export const kNotificationPrivacyKey = "mervik.notificationPrivacy";
// Older boolean: true meant "hideSenderAndMessage".
export const kOlderPrivacyKey = "mervik.hideNotificationDetails";

export const kNotifyTexts = {
  newMessage: "Новое сообщение",
  sticker: "Стикер",
  hiddenBody: "Откройте Mervik для просмотра.",
  hiddenCall: "Данные звонка скрыты",
  incomingCall: "Входящий звонок",
  incomingGroupCall: "Входящий групповой звонок",
  voiceInvite: "Приглашение в эфир",
  roomInvite: "Приглашение в комнату",
  channelInvite: "Приглашение в канал",
  friendRequest: "Заявка в друзья",
  friendAccepted: "Заявка в друзья принята",
} as const;

// The privacy in effect: streamer mode forces the strictest one; a stored choice wins over the
// older boolean; anything unreadable shows everything.
export function effectivePrivacy(stored: unknown, older: unknown, streamerMode: boolean): NotificationPrivacy {
  if (streamerMode) return "hideSenderAndMessage";
  if (stored === "show" || stored === "hideMessage" || stored === "hideSenderAndMessage") return stored;
  if (older === true) return "hideSenderAndMessage";
  return "show";
}

export interface NotificationText {
  title: string;
  body: string;
}

export interface MessageInput {
  // A direct chat: the title is the sender and the body has no name prefix.
  direct: boolean;
  chatTitle: string;
  sender: string;
  text: string;
  sticker: boolean;
  // The file's name when the message carries one ("" otherwise).
  fileName: string;
}

// The notification of a new message.
export function messageNotification(m: MessageInput, privacy: NotificationPrivacy): NotificationText {
  if (privacy === "hideSenderAndMessage") return { title: kNotifyTexts.newMessage, body: kNotifyTexts.hiddenBody };
  const title = m.direct ? m.sender : m.chatTitle;
  const prefix = m.direct ? "" : `${m.sender}: `;
  if (privacy === "hideMessage") return { title, body: prefix + kNotifyTexts.newMessage };
  const content = m.sticker ? kNotifyTexts.sticker : m.text !== "" ? m.text : m.fileName !== "" ? m.fileName : kNotifyTexts.newMessage;
  return { title, body: prefix + content };
}

// A call notification carries its call so that the wiring can build its key.
export type SocialNotification = (NotificationText & { kind: "call"; call: IncomingCall }) | (NotificationText & { kind: "plain" });

// The part of a "state" the social notifications compare.
export interface SocialSnapshot {
  incoming: readonly IncomingCall[];
  roomInvites: readonly RoomInvite[];
  rooms: readonly Channel[];
  requests: readonly FriendRequest[];
  friends: readonly Friend[];
}

// Calls are told apart by call and invitation, so a second invitation to the same call rings again.
export function callIdentity(call: IncomingCall): string {
  return JSON.stringify([call.id, call.inviteId]);
}

// "from · channel" or "from · channel / room".
export function inviteBody(invite: RoomInvite): string {
  return invite.name !== "" ? `${invite.from} · ${invite.channel} / ${invite.name}` : `${invite.from} · ${invite.channel}`;
}

// What is new in `next` compared with `previous`, the earlier "state" of the same account (null
// when there is none: then only calls and invitations notify). Ids are compared, so presence
// changes alone notify nothing.
export function socialNotifications(previous: SocialSnapshot | null, next: SocialSnapshot, privacy: NotificationPrivacy): SocialNotification[] {
  const out: SocialNotification[] = [];
  const hidden = privacy === "hideSenderAndMessage";
  const hide = (body: string) => (hidden ? kNotifyTexts.hiddenBody : body);

  const knownCalls = new Set((previous?.incoming ?? []).map(callIdentity));
  for (const call of next.incoming) {
    if (knownCalls.has(callIdentity(call))) continue;
    const title = call.participants !== undefined ? kNotifyTexts.incomingGroupCall : kNotifyTexts.incomingCall;
    out.push({ kind: "call", call, title, body: hidden ? kNotifyTexts.hiddenCall : call.name });
  }

  const knownInvites = new Set((previous?.roomInvites ?? []).map((i) => i.id));
  for (const invite of next.roomInvites) {
    if (knownInvites.has(invite.id)) continue;
    out.push({ kind: "plain", title: invite.voice ? kNotifyTexts.voiceInvite : kNotifyTexts.roomInvite, body: hide(inviteBody(invite)) });
  }

  if (previous === null) return out;

  const knownChannels = new Set(previous.rooms.map((c) => c.id));
  for (const channel of next.rooms) {
    if (knownChannels.has(channel.id) || channel.owner) continue;
    out.push({ kind: "plain", title: kNotifyTexts.channelInvite, body: hide(channel.name) });
  }

  const knownRequests = new Set(previous.requests.map((r) => r.id));
  for (const request of next.requests) {
    if (knownRequests.has(request.id)) continue;
    out.push({ kind: "plain", title: kNotifyTexts.friendRequest, body: hide(request.name) });
  }

  // A friend who was among the incoming requests was accepted here, not by the other side.
  const knownFriends = new Set(previous.friends.map((f) => f.id));
  const requested = new Set(previous.requests.flatMap((r) => [r.id, r.friendId]).filter((id) => id !== ""));
  for (const friend of next.friends) {
    if (knownFriends.has(friend.id) || requested.has(friend.id) || (friend.friendId !== "" && requested.has(friend.friendId))) continue;
    out.push({ kind: "plain", title: kNotifyTexts.friendAccepted, body: hide(friend.name) });
  }
  return out;
}

// The desktop notification of a moderation notice (shown only in the background).
export function moderationNotification(notice: ModerationNotice, privacy: NotificationPrivacy): NotificationText {
  return { title: notice.title, body: privacy === "hideSenderAndMessage" ? kNotifyTexts.hiddenBody : notice.description };
}

// The JSON key of a chat notification: [account id, chat id].
export function chatKey(account: string, chat: string): string {
  return JSON.stringify([account, chat]);
}

// The JSON key of a call notification: [connection-attempt id, call id, invite id or ""].
export function callKey(session: string, call: IncomingCall): string {
  return JSON.stringify([session, call.id, call.inviteId]);
}

// A key from a notification click: its parts when it is a JSON array of `size` texts, else null.
export function parseKey(key: unknown, size: number): string[] | null {
  if (typeof key !== "string") return null;
  let value: unknown;
  try {
    value = JSON.parse(key);
  } catch {
    return null;
  }
  if (!Array.isArray(value) || value.length !== size || !value.every((x) => typeof x === "string")) return null;
  return value as string[];
}

// The title of a chat for its notifications: the channel, "channel / room", the call, or the
// direct chat's name.
export function chatTitle(chat: string, channels: readonly Channel[], directNames: ReadonlyMap<string, string>, call: { id: string; name: string } | null): string {
  const direct = directNames.get(chat);
  if (direct !== undefined) return direct;
  if (call && call.id === chat) return call.name;
  for (const channel of channels) {
    if (channel.id === chat) return channel.name;
    const room = channel.rooms.find((r) => r.id === chat);
    if (room) return `${channel.name} / ${room.name}`;
  }
  return "";
}
