// The snapshot of a "state" event as the page reads it. Presence matters: absent lists read as
// empty, and a privacy setting that is absent or of the wrong type is null (not supported, its
// switch disabled).

import { bool, boolOrNull, isObject, list, str, strOrNull, strings, type Json } from "./decode";
import { readFlags, type ServerFlags } from "./flags";
import {
  channel,
  currentCall,
  directChat,
  friend,
  friendRequest,
  incomingCall,
  member,
  remoteVoice,
  roomInvite,
  type Channel,
  type CurrentCall,
  type DirectChat,
  type Friend,
  type FriendRequest,
  type IncomingCall,
  type Member,
  type RemoteVoice,
  type RoomInvite,
} from "./records";
import type { FriendRequestRetry } from "./commands";

export type SteamAudience = "nobody" | "friends" | "everyone";

export interface StateSnapshot {
  flags: ServerFlags;
  subject: string;
  self: string;
  name: string;
  friendId: string;
  about: string;
  // The server sends "about" at all (older ones keep no profile description).
  aboutOffered: boolean;
  away: boolean;
  lastSeenAt: string;
  platforms: { mobile: boolean; desktop: boolean };
  steamGame: unknown;
  steamAudience: SteamAudience | null;
  // The room the account is in (the voice room).
  room: string;
  chatRoom: string | null;
  rosterRoom: string | null;
  rooms: Channel[];
  directChats: DirectChat[];
  call: CurrentCall | null;
  remoteVoice: RemoteVoice | null;
  members: Member[];
  chatMembers: Member[];
  channelMembers: Member[];
  pendingRoomInvitees: string[];
  pendingVoiceInvitees: string[];
  // A list, even empty, means the server supports voice invitations.
  voiceInvitations: boolean;
  friends: Friend[];
  requests: FriendRequest[];
  outgoing: string[];
  incoming: IncomingCall[];
  roomInvites: RoomInvite[];
  rejectFriendRequests: boolean | null;
  friendRequestRetry: FriendRequestRetry | null;
  hideLastSeen: boolean | null;
  hidePlatform: boolean | null;
  keepMessagesUnread: boolean | null;
  fileKey: string | null;
  // Only in snapshots read from the local history.
  localSession: string | null;
}

const kRetries: ReadonlySet<string> = new Set(["immediate", "nextDay", "nextMonth", "never"]);
const kAudiences: ReadonlySet<string> = new Set(["nobody", "friends", "everyone"]);

// A public friend id: eight digits, the first not zero.
export function isPublicFriendId(text: string): boolean {
  return /^[1-9][0-9]{7}$/.test(text);
}

export function decodeState(raw: Json): StateSnapshot {
  const platforms = isObject(raw.platforms) ? raw.platforms : {};
  const retry = strOrNull(raw.friendRequestRetry);
  const audience = strOrNull(raw.steamAudience);
  return {
    flags: readFlags(raw),
    subject: str(raw.subject),
    self: str(raw.self),
    name: str(raw.name),
    friendId: str(raw.friendId),
    about: str(raw.about),
    aboutOffered: typeof raw.about === "string",
    away: bool(raw.away),
    lastSeenAt: str(raw.lastSeenAt),
    platforms: { mobile: bool(platforms.mobile), desktop: bool(platforms.desktop) },
    steamGame: raw.steamGame ?? null,
    steamAudience: audience !== null && kAudiences.has(audience) ? (audience as SteamAudience) : null,
    room: str(raw.room),
    chatRoom: strOrNull(raw.chatRoom),
    rosterRoom: strOrNull(raw.rosterRoom),
    rooms: list(raw.rooms, channel),
    directChats: list(raw.directChats, directChat),
    call: currentCall(raw.call),
    remoteVoice: remoteVoice(raw.remoteVoice),
    members: list(raw.members, member),
    chatMembers: list(raw.chatMembers, member),
    channelMembers: list(raw.channelMembers, member),
    pendingRoomInvitees: strings(raw.pendingRoomInvitees),
    pendingVoiceInvitees: strings(raw.pendingVoiceInvitees),
    voiceInvitations: Array.isArray(raw.pendingVoiceInvitees),
    friends: list(raw.friends, friend),
    requests: list(raw.requests, friendRequest),
    outgoing: strings(raw.outgoing).filter(isPublicFriendId),
    incoming: list(raw.incoming, incomingCall),
    roomInvites: list(raw.roomInvites, roomInvite),
    rejectFriendRequests: boolOrNull(raw.rejectFriendRequests),
    friendRequestRetry: retry !== null && kRetries.has(retry) ? (retry as FriendRequestRetry) : null,
    hideLastSeen: boolOrNull(raw.hideLastSeen),
    hidePlatform: boolOrNull(raw.hidePlatform),
    keepMessagesUnread: boolOrNull(raw.keepMessagesUnread),
    fileKey: strOrNull(raw.fileKey),
    localSession: strOrNull(raw.localSession),
  };
}
