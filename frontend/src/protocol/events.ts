// Every event of the "mervik" channel, decoded into a typed union, and the table that decodes
// them by "type". Events of unknown types decode to null and are ignored.

import { bool, isObject, list, obj, optInt, optNum, str, strings, strOrNull, type Json } from "./decode";
import { directChat, message, poll, preview, quote, reactions, type DirectChat, type Message, type Poll, type Preview, type Quote, type Reactions } from "./records";
import { decodeState, type StateSnapshot } from "./state";

export interface EventFields {
  state: { state: StateSnapshot };
  history: { room: string; messages: Message[]; before: string; olderMessage: Message | null; readThrough: string | null; attachmentId: string };
  historyPage: { room: string; requestedBefore: string; before: string; messages: Message[] };
  message: { room: string; message: Message; mine: boolean; unread: number | undefined; directChat: DirectChat | null };
  messageEdited: { room: string; messageId: string; text: string; revision: number; quote: Quote | null; directChat: DirectChat | null };
  messageDeleted: { room: string; messageId: string; unread: number | undefined; directChat: DirectChat | null };
  messagePreview: { room: string; messageId: string; preview: Preview | null };
  // Only "delivered" and "read" receipts are passed on.
  messageReceipt: { room: string; receipt: "delivered" | "read"; messageIds: string[] };
  messagesForwarded: { request: string; error: string };
  messageEditResult: { request: string; error: string };
  reactionsUpdated: { room: string; messageId: string; reactions: Reactions | null; play: boolean };
  pollUpdated: { room: string; messageId: string; poll: Poll | null };
  unread: { room: string; unread: number };
  directActivity: { room: string; activity: string; ttlMs: number };
  voiceReplyJobs: { jobs: { room: string; messageId: string; attachmentId: string }[] };
  friendProfile: { id: string; about: string };
  friendAliasResult: { request: string; error: string };
  avatar: { key: string; image: string };
  avatarSaved: Record<string, never>;
  aboutSaved: Record<string, never>;
  friendRequestPrivacySaved: Record<string, never>;
  lastSeenPrivacySaved: Record<string, never>;
  platformPrivacySaved: Record<string, never>;
  readPrivacySaved: Record<string, never>;
  friendIdRotated: Record<string, never>;
  channelEdited: { room: string; command: string };
  memberPermissionsSaved: { room: string; friendId: string };
  channelRolesSaved: { room: string; roleId: string };
  roomRoleSaved: { room: string; roleId: string };
  memberBadgeSaved: { room: string; friendId: string };
  callInviteSent: Record<string, never>;
  roomInviteSent: Record<string, never>;
  voiceInviteSent: Record<string, never>;
  ice: { servers: Json[] };
  signal: { from: string; to: string; data: Json };
  voiceMuted: { channelName: string; roomName: string; at: string; until: string };
  voiceUnmuted: { channelName: string; roomName: string; at: string; reason: string };
  chatMuted: { room: string; channelName: string; roomName: string; at: string; until: string };
  chatUnmuted: { room: string; channelName: string; roomName: string; at: string; reason: string };
  stickerPacksChanged: Record<string, never>;
  error: { command: string; text: string; clientTag: string; reason: string; roomName: string; at: string };
  filesChanged: Record<string, never>;
  // Made by the backend itself.
  offline: Record<string, never>;
  nicknameRequired: Record<string, never>;
  historyWarning: { text: string };
  desktopPresence: { away: boolean; lastSeenAt: string };
  attachmentTransfer: { transfer: { id: string; name: string; bytes: number; total: number; state: string; clientTag: string } };
  attachmentUpdated: { value: string };
  attachmentCopyStatus: { room: string; value: string; status: "available" | "unavailable" | "paused" };
  attachmentError: { value: string };
  voiceRoute: { from: string; to: string; route: "connecting" | "udp" | "relay" };
  voiceFrame: { from: string; to: string; data: unknown };
}

export type EventType = keyof EventFields;
export type EventOf<K extends EventType> = { type: K } & EventFields[K];
export type ProtocolEvent = { [K in EventType]: EventOf<K> }[EventType];

type Decoders = { [K in EventType]: (raw: Json) => EventFields[K] | null };

const none = (): Record<string, never> => ({});

function dm(v: unknown): DirectChat | null {
  return directChat(v);
}

function resultFields(e: Json): { request: string; error: string } | null {
  return typeof e.request === "string" ? { request: e.request, error: str(e.error) } : null;
}

const kRoutes: ReadonlySet<string> = new Set(["connecting", "udp", "relay"]);
const kCopyStatuses: ReadonlySet<string> = new Set(["available", "unavailable", "paused"]);

// One decoder per event type; null means the event is malformed and is dropped.
export const kEventDecoders: Decoders = {
  state: (e) => ({ state: decodeState(e) }),
  history: (e) => ({
    room: str(e.room),
    messages: list(e.messages, message),
    before: str(e.before),
    olderMessage: message(e.olderMessage),
    // The first unread message; "" when nothing is unread, null from servers without the field.
    readThrough: typeof e.readThrough === "string" ? e.readThrough : null,
    attachmentId: str(e.attachmentId),
  }),
  historyPage: (e) => ({ room: str(e.room), requestedBefore: str(e.requestedBefore), before: str(e.before), messages: list(e.messages, message) }),
  message: (e) => {
    const m = message(e.message);
    if (!m) return null;
    return { room: str(e.room), message: m, mine: bool(e.mine) || m.mine, unread: optInt(e.unread), directChat: dm(e.directChat) };
  },
  messageEdited: (e) =>
    typeof e.messageId === "string"
      ? { room: str(e.room), messageId: e.messageId, text: str(e.text), revision: optInt(e.revision) ?? 0, quote: quote(e.quote), directChat: dm(e.directChat) }
      : null,
  messageDeleted: (e) =>
    typeof e.messageId === "string" ? { room: str(e.room), messageId: e.messageId, unread: optInt(e.unread), directChat: dm(e.directChat) } : null,
  messagePreview: (e) => (typeof e.messageId === "string" ? { room: str(e.room), messageId: e.messageId, preview: preview(e.preview) } : null),
  messageReceipt: (e) =>
    e.receipt === "delivered" || e.receipt === "read" ? { room: str(e.room), receipt: e.receipt, messageIds: strings(e.messageIds) } : null,
  messagesForwarded: resultFields,
  messageEditResult: resultFields,
  reactionsUpdated: (e) =>
    typeof e.messageId === "string" ? { room: str(e.room), messageId: e.messageId, reactions: reactions(e.reactions), play: bool(e.play) } : null,
  pollUpdated: (e) => (typeof e.messageId === "string" ? { room: str(e.room), messageId: e.messageId, poll: poll(e.poll) } : null),
  unread: (e) => {
    const count = optInt(e.unread);
    return typeof e.room === "string" && count !== undefined && count >= 0 ? { room: e.room, unread: count } : null;
  },
  directActivity: (e) => ({ room: str(e.room), activity: str(e.activity), ttlMs: optNum(e.ttlMs) ?? 0 }),
  voiceReplyJobs: (e) => ({
    jobs: list(e.jobs, (j) =>
      isObject(j) && typeof j.messageId === "string" ? { room: str(j.room), messageId: j.messageId, attachmentId: str(j.attachmentId) } : null,
    ),
  }),
  friendProfile: (e) => ({ id: str(e.id), about: str(e.about) }),
  friendAliasResult: resultFields,
  avatar: (e) => (typeof e.key === "string" && e.key !== "" ? { key: e.key, image: str(e.image) } : null),
  avatarSaved: none,
  aboutSaved: none,
  friendRequestPrivacySaved: none,
  lastSeenPrivacySaved: none,
  platformPrivacySaved: none,
  readPrivacySaved: none,
  friendIdRotated: none,
  channelEdited: (e) => ({ room: str(e.room), command: str(e.command) }),
  memberPermissionsSaved: (e) => ({ room: str(e.room), friendId: str(e.friendId) }),
  channelRolesSaved: (e) => ({ room: str(e.room), roleId: str(e.roleId) }),
  roomRoleSaved: (e) => ({ room: str(e.room), roleId: str(e.roleId) }),
  memberBadgeSaved: (e) => ({ room: str(e.room), friendId: str(e.friendId) }),
  callInviteSent: none,
  roomInviteSent: none,
  voiceInviteSent: none,
  ice: (e) => ({ servers: list(e.servers, (s) => (isObject(s) ? s : null)) }),
  signal: (e) => ({ from: str(e.from), to: str(e.to), data: obj(e.data) }),
  voiceMuted: (e) => ({ channelName: str(e.channelName), roomName: str(e.roomName), at: str(e.at), until: str(e.until) }),
  voiceUnmuted: (e) => ({ channelName: str(e.channelName), roomName: str(e.roomName), at: str(e.at), reason: str(e.reason) }),
  chatMuted: (e) => ({ room: str(e.room), channelName: str(e.channelName), roomName: str(e.roomName), at: str(e.at), until: str(e.until) }),
  chatUnmuted: (e) => ({ room: str(e.room), channelName: str(e.channelName), roomName: str(e.roomName), at: str(e.at), reason: str(e.reason) }),
  stickerPacksChanged: none,
  error: (e) => ({
    command: str(e.command),
    text: str(e.text),
    clientTag: str(e.clientTag),
    reason: str(e.reason),
    roomName: str(e.roomName),
    at: str(e.at),
  }),
  filesChanged: none,
  offline: none,
  nicknameRequired: none,
  historyWarning: (e) => ({ text: str(e.text) }),
  desktopPresence: (e) => ({ away: bool(e.away), lastSeenAt: str(e.lastSeenAt) }),
  attachmentTransfer: (e) => {
    const t = obj(e.transfer);
    return {
      transfer: {
        id: str(t.id),
        name: str(t.name),
        bytes: optNum(t.bytes) ?? 0,
        total: optNum(t.total) ?? 0,
        state: str(t.state),
        clientTag: str(t.clientTag),
      },
    };
  },
  attachmentUpdated: (e) => (typeof e.value === "string" ? { value: e.value } : null),
  attachmentCopyStatus: (e) => {
    const status = strOrNull(e.status);
    return status !== null && kCopyStatuses.has(status)
      ? { room: str(e.room), value: str(e.value), status: status as "available" | "unavailable" | "paused" }
      : null;
  },
  attachmentError: (e) => ({ value: str(e.value) }),
  voiceRoute: (e) => {
    const route = strOrNull(e.route);
    return route !== null && kRoutes.has(route) ? { from: str(e.from), to: str(e.to), route: route as "connecting" | "udp" | "relay" } : null;
  },
  voiceFrame: (e) => ({ from: str(e.from), to: str(e.to), data: e.data ?? null }),
};

export const kEventTypes = Object.keys(kEventDecoders) as EventType[];

function isEventType(type: string): type is EventType {
  return Object.prototype.hasOwnProperty.call(kEventDecoders, type);
}

// The typed event for a raw one; null for unknown types and malformed events.
export function decodeEvent(raw: unknown): ProtocolEvent | null {
  if (!isObject(raw) || typeof raw.type !== "string" || !isEventType(raw.type)) return null;
  const type = raw.type;
  const fields = (kEventDecoders[type] as (e: Json) => object | null)(raw);
  if (fields === null) return null;
  return { ...fields, type } as ProtocolEvent;
}

// Subscribers per event type; each gets the typed event and whether it came from the local history.
export type ProtocolHandlers = { [K in EventType]?: (event: EventOf<K>, local: boolean) => void };

// Hands `event` to its handler in `handlers`, if any. Returns whether one ran.
export function dispatch(handlers: ProtocolHandlers, event: ProtocolEvent, local: boolean): boolean {
  const handler = handlers[event.type] as ((e: ProtocolEvent, local: boolean) => void) | undefined;
  if (!handler) return false;
  handler(event, local);
  return true;
}
