// The records the server sends inside "state" and the chat events, typed and decoded leniently:
// absent or mistyped fields get neutral values, and entries without an id are dropped.

import { bool, boolOrNull, dict, isObject, list, obj, optInt, optNum, optStr, str, strings, type Json } from "./decode";

export interface Platforms {
  mobile: boolean;
  desktop: boolean;
}

export interface Badge {
  label: string;
  color: string;
}

export interface Role {
  id: string;
  name: string;
  permissions: string[];
  assignableRoles: string[];
  badge: Badge | null;
}

export interface OnlineMember {
  name: string;
  friendId: string;
  away: boolean;
  platforms: Platforms;
}

export interface VoiceMember {
  friendId: string;
  name: string;
}

export interface Channel {
  id: string;
  name: string;
  owner: boolean;
  ownerFriendId: string;
  avatar: string;
  icon: string;
  rooms: Channel[];
  count: number | undefined;
  onlineMembers: OnlineMember[];
  voiceMembers: VoiceMember[];
  chatMemberIds: string[];
  // Integer only when the server tracks the count.
  unread: number | undefined;
  // Absent counts as allowed.
  canEnter: boolean;
  permissions: string[];
  permissionOverrides: Record<string, Record<string, boolean>>;
  defaultRoleId: string | undefined;
  roles: Role[];
  memberRoles: Record<string, string>;
  memberPermissions: Record<string, string[]>;
  memberAssignableRoles: Record<string, string[]>;
  assignableRoles: string[];
  manualBadges: Record<string, Badge>;
  roomAccessRights: boolean;
  roomRolePermissions: string[];
  roleOverrides: Record<string, Record<string, Record<string, boolean>>>;
  access: string[];
  chatMutedUntil: string;
  voiceMutedUntil: string;
  chatMutes: Record<string, Record<string, string>>;
  voiceMutes: Record<string, Record<string, string>>;
}

export interface DirectChat {
  id: string;
  name: string;
  friendId: string;
  canWrite: boolean;
  closed: boolean;
  saved: boolean;
  lastMessage: number;
  unread: number | undefined;
  service: boolean;
}

export interface Member {
  id: string;
  friendId: string;
  name: string;
  voice: string;
  muted: boolean;
  deaf: boolean;
  offline: boolean;
  away: boolean;
  platforms: Platforms;
  badge: Badge | null;
  avatar: string;
  mixId: string;
  roomId: string;
  inChannelVoice: boolean;
  voiceMutedUntil: string;
  steamGame: unknown;
  direct: boolean;
}

export interface Friend {
  id: string;
  friendId: string;
  name: string;
  nickname: string;
  online: boolean;
  away: boolean;
  lastSeenAt: string;
  platforms: Platforms;
  location: { channelId: string; roomId: string } | null;
  steamGame: unknown;
  canCallOffline: boolean;
  canInviteToCall: boolean;
}

export interface FriendRequest {
  id: string;
  friendId: string;
  name: string;
}

export interface Person {
  name: string;
  friendId: string;
}

export interface IncomingCall {
  id: string;
  inviteId: string;
  name: string;
  caller: string;
  friendId: string;
  // Present (even empty) for a group call.
  participants: Person[] | undefined;
  invitees: Person[];
}

export interface RoomInvite {
  id: string;
  room: string;
  channelId: string;
  channel: string;
  name: string;
  from: string;
  voice: boolean;
}

export interface CurrentCall {
  id: string;
  name: string;
  waiting: boolean;
  invitees: Person[];
}

export interface RemoteVoice {
  id: string;
  room: string;
  callName: string;
  muted: boolean;
  deaf: boolean;
  voiceMutedUntil: string;
  canDisconnect: boolean;
}

export type Receipt = "pending" | "sent" | "delivered" | "read" | "unconfirmed";

export interface Quote {
  name: string;
  kind: string;
  text: string;
}

export interface PollOption {
  text: string;
  count: number;
  voters: Person[];
}

export interface Poll {
  options: PollOption[];
  anonymous: boolean;
  myChoice: number | undefined;
}

export interface Reactions {
  counts: Record<string, number>;
  mine: string;
  unseen: boolean;
}

export interface Preview {
  site: string;
  title: string;
  icon: string;
  image: string;
  video: string;
}

export interface Message {
  id: string;
  author: string;
  name: string;
  friendId: string;
  time: string;
  text: string;
  mine: boolean;
  revision: number;
  receipt: Receipt | undefined;
  clientTag: string;
  replyTo: string;
  quote: Quote | null;
  // The forwarded message's author ("" when unknown); undefined when not forwarded.
  forwardedFrom: string | undefined;
  // The attachment file as the bridge describes it; its fields belong to the file modules.
  attachment: Json | null;
  sticker: boolean;
  stickerId: string;
  poll: Poll | null;
  reactions: Reactions | null;
  preview: Preview | null;
}

function platforms(v: unknown): Platforms {
  const o = obj(v);
  return { mobile: bool(o.mobile), desktop: bool(o.desktop) };
}

export function badge(v: unknown): Badge | null {
  if (!isObject(v) || typeof v.label !== "string" || v.label === "") return null;
  return { label: v.label, color: str(v.color) };
}

function person(v: unknown): Person | null {
  if (!isObject(v)) return null;
  return { name: str(v.name), friendId: str(v.friendId) };
}

function boolMap(v: unknown): Record<string, boolean> {
  return dict(v, boolOrNull);
}

function role(v: unknown): Role | null {
  if (!isObject(v) || typeof v.id !== "string") return null;
  return {
    id: v.id,
    name: str(v.name),
    permissions: strings(v.permissions),
    assignableRoles: strings(v.assignableRoles),
    badge: badge(v.badge),
  };
}

export function channel(v: unknown): Channel | null {
  if (!isObject(v) || typeof v.id !== "string" || v.id === "") return null;
  return {
    id: v.id,
    name: str(v.name),
    owner: bool(v.owner),
    ownerFriendId: str(v.ownerFriendId),
    avatar: str(v.avatar),
    icon: str(v.icon),
    rooms: list(v.rooms, channel),
    count: optNum(v.count),
    onlineMembers: list(v.onlineMembers, (m) =>
      isObject(m) ? { name: str(m.name), friendId: str(m.friendId), away: bool(m.away), platforms: platforms(m.platforms) } : null,
    ),
    voiceMembers: list(v.voiceMembers, person),
    chatMemberIds: strings(v.chatMemberIds),
    unread: optInt(v.unread),
    canEnter: v.canEnter !== false,
    permissions: strings(v.permissions),
    permissionOverrides: dict(v.permissionOverrides, (o) => (isObject(o) ? boolMap(o) : null)),
    defaultRoleId: optStr(v.defaultRoleId),
    roles: list(v.roles, role),
    memberRoles: dict(v.memberRoles, (r) => (typeof r === "string" ? r : null)),
    memberPermissions: dict(v.memberPermissions, (p) => (Array.isArray(p) ? strings(p) : null)),
    memberAssignableRoles: dict(v.memberAssignableRoles, (p) => (Array.isArray(p) ? strings(p) : null)),
    assignableRoles: strings(v.assignableRoles),
    manualBadges: dict(v.manualBadges, badge),
    roomAccessRights: bool(v.roomAccessRights),
    roomRolePermissions: strings(v.roomRolePermissions),
    roleOverrides: dict(v.roleOverrides, (r) => (isObject(r) ? dict(r, (o) => (isObject(o) ? boolMap(o) : null)) : null)),
    access: strings(v.access),
    chatMutedUntil: str(v.chatMutedUntil),
    voiceMutedUntil: str(v.voiceMutedUntil),
    chatMutes: dict(v.chatMutes, (m) => (isObject(m) ? dict(m, (t) => (typeof t === "string" ? t : null)) : null)),
    voiceMutes: dict(v.voiceMutes, (m) => (isObject(m) ? dict(m, (t) => (typeof t === "string" ? t : null)) : null)),
  };
}

export function directChat(v: unknown): DirectChat | null {
  if (!isObject(v) || typeof v.id !== "string" || v.id === "") return null;
  return {
    id: v.id,
    name: str(v.name),
    friendId: str(v.friendId),
    canWrite: v.canWrite !== false,
    closed: bool(v.closed),
    saved: bool(v.saved),
    lastMessage: optNum(v.lastMessage) ?? 0,
    unread: optInt(v.unread),
    service: bool(v.service),
  };
}

export function member(v: unknown): Member | null {
  if (!isObject(v) || typeof v.id !== "string") return null;
  return {
    id: v.id,
    friendId: str(v.friendId),
    name: str(v.name),
    voice: str(v.voice),
    muted: bool(v.muted),
    deaf: bool(v.deaf),
    offline: bool(v.offline),
    away: bool(v.away),
    platforms: platforms(v.platforms),
    badge: badge(v.badge),
    avatar: str(v.avatar),
    mixId: str(v.mixId),
    roomId: str(v.roomId),
    inChannelVoice: bool(v.inChannelVoice),
    voiceMutedUntil: str(v.voiceMutedUntil),
    steamGame: v.steamGame ?? null,
    direct: bool(v.direct),
  };
}

export function friend(v: unknown): Friend | null {
  if (!isObject(v) || typeof v.id !== "string" || v.id === "") return null;
  const loc = isObject(v.location) ? { channelId: str(v.location.channelId), roomId: str(v.location.roomId) } : null;
  return {
    id: v.id,
    friendId: str(v.friendId),
    name: str(v.name),
    nickname: str(v.nickname),
    online: bool(v.online),
    away: bool(v.away),
    lastSeenAt: str(v.lastSeenAt),
    platforms: platforms(v.platforms),
    location: loc,
    steamGame: v.steamGame ?? null,
    canCallOffline: bool(v.canCallOffline),
    canInviteToCall: bool(v.canInviteToCall),
  };
}

export function friendRequest(v: unknown): FriendRequest | null {
  if (!isObject(v) || typeof v.id !== "string" || v.id === "") return null;
  return { id: v.id, friendId: str(v.friendId), name: str(v.name) };
}

export function incomingCall(v: unknown): IncomingCall | null {
  if (!isObject(v) || typeof v.id !== "string" || v.id === "") return null;
  return {
    id: v.id,
    inviteId: str(v.inviteId),
    name: str(v.name),
    caller: str(v.caller),
    friendId: str(v.friendId),
    participants: Array.isArray(v.participants) ? list(v.participants, person) : undefined,
    invitees: list(v.invitees, person),
  };
}

export function roomInvite(v: unknown): RoomInvite | null {
  if (!isObject(v) || typeof v.id !== "string" || v.id === "") return null;
  return {
    id: v.id,
    room: str(v.room),
    channelId: str(v.channelId),
    channel: str(v.channel),
    name: str(v.name),
    from: str(v.from),
    voice: bool(v.voice),
  };
}

export function currentCall(v: unknown): CurrentCall | null {
  if (!isObject(v) || typeof v.id !== "string" || v.id === "") return null;
  return { id: v.id, name: str(v.name), waiting: bool(v.waiting), invitees: list(v.invitees, person) };
}

export function remoteVoice(v: unknown): RemoteVoice | null {
  if (!isObject(v) || typeof v.id !== "string" || v.id === "") return null;
  return {
    id: v.id,
    room: str(v.room),
    callName: str(v.callName),
    muted: bool(v.muted),
    deaf: bool(v.deaf),
    voiceMutedUntil: str(v.voiceMutedUntil),
    canDisconnect: bool(v.canDisconnect),
  };
}

const kReceipts: ReadonlySet<string> = new Set(["pending", "sent", "delivered", "read", "unconfirmed"]);

export function quote(v: unknown): Quote | null {
  if (!isObject(v)) return null;
  return { name: str(v.name), kind: str(v.kind), text: str(v.text) };
}

export function poll(v: unknown): Poll | null {
  if (!isObject(v)) return null;
  return {
    options: list(v.options, (o) =>
      isObject(o) ? { text: str(o.text), count: optNum(o.count) ?? 0, voters: list(o.voters, person) } : null,
    ),
    anonymous: bool(v.anonymous),
    myChoice: optInt(v.myChoice),
  };
}

export function reactions(v: unknown): Reactions | null {
  if (!isObject(v)) return null;
  return { counts: dict(v.counts, (n) => optNum(n) ?? null), mine: str(v.mine), unseen: bool(v.unseen) };
}

export function preview(v: unknown): Preview | null {
  if (!isObject(v)) return null;
  return { site: str(v.site), title: str(v.title), icon: str(v.icon), image: str(v.image), video: str(v.video) };
}

export function message(v: unknown): Message | null {
  if (!isObject(v) || typeof v.id !== "string" || v.id === "") return null;
  const receipt = typeof v.receipt === "string" && kReceipts.has(v.receipt) ? (v.receipt as Receipt) : undefined;
  return {
    id: v.id,
    author: str(v.author),
    name: str(v.name),
    friendId: str(v.friendId),
    time: str(v.time),
    text: str(v.text),
    mine: bool(v.mine),
    revision: optInt(v.revision) ?? 0,
    receipt,
    clientTag: str(v.clientTag),
    replyTo: str(v.replyTo),
    quote: quote(v.quote),
    forwardedFrom: isObject(v.forwardedFrom) ? str(v.forwardedFrom.name) : undefined,
    attachment: isObject(v.attachment) ? v.attachment : null,
    sticker: bool(v.sticker),
    stickerId: str(v.stickerId),
    poll: poll(v.poll),
    reactions: reactions(v.reactions),
    preview: preview(v.preview),
  };
}
