// The client state the page renders, held in signals and rebuilt from every "state" snapshot
// (live from the server, or read back from the local history).

import { batch, computed, signal } from "@preact/signals";
import type { Json } from "../protocol/decode";
import { kNoFlags, type ServerFlags } from "../protocol/flags";
import type {
  Channel,
  CurrentCall,
  DirectChat,
  Friend,
  FriendRequest,
  IncomingCall,
  Member,
  RemoteVoice,
  RoomInvite,
} from "../protocol/records";
import { decodeState, type StateSnapshot } from "../protocol/state";
import { unchanged } from "./lists";
import { kKeys, loadExpanded, sortByOrder, storedIds, type KeyStore } from "./order";

// The five privacy settings; null when the server does not support one.
export type Privacy = Pick<
  StateSnapshot,
  "rejectFriendRequests" | "friendRequestRetry" | "hideLastSeen" | "hidePlatform" | "keepMessagesUnread"
>;

const kNoPrivacy: Privacy = {
  rejectFriendRequests: null,
  friendRequestRetry: null,
  hideLastSeen: null,
  hidePlatform: null,
  keepMessagesUnread: null,
};

// A person of the roster; pending ones are invited but not there yet.
export type RosterMember = Member & { pending: boolean };

// What one snapshot changed, for the page's follow-up work (restores, redraws, notices).
export interface StateChange {
  accountChanged: boolean;
  previousChat: string;
  chatChanged: boolean;
  callEnded: boolean;
}

export class ClientState {
  readonly subject = signal("");
  readonly self = signal("");
  readonly name = signal("");
  readonly friendId = signal("");
  readonly about = signal("");
  readonly aboutOffered = signal(false);
  // The server's away flag and last-seen time of the account ("state").
  readonly serverAway = signal(false);
  readonly serverLastSeenAt = signal("");
  // The backend's own idle presence ("desktopPresence"); null until it reports one for the
  // current connection attempt. It wins over the server's flag, which lags behind it.
  readonly desktopAway = signal<boolean | null>(null);
  readonly desktopLastSeenAt = signal("");
  // The account's own presence as the page shows it and as the reading rule uses it.
  readonly away = computed(() => this.desktopAway.value ?? this.serverAway.value);
  readonly lastSeenAt = computed(() => (this.desktopAway.value !== null ? this.desktopLastSeenAt.value : this.serverLastSeenAt.value));
  readonly flags = signal<ServerFlags>(kNoFlags);
  // The voice room, the open chat and the roster chat.
  readonly room = signal("");
  readonly chat = signal("");
  readonly rosterChat = signal("");
  readonly separateChat = signal(false);
  readonly separateRoster = signal(false);
  readonly channels = signal<Channel[]>([]);
  readonly directChats = signal<DirectChat[]>([]);
  readonly friends = signal<Friend[]>([]);
  readonly requests = signal<FriendRequest[]>([]);
  readonly outgoing = signal<string[]>([]);
  readonly incoming = signal<IncomingCall[]>([]);
  readonly roomInvites = signal<RoomInvite[]>([]);
  readonly pendingVoiceInvitees = signal<string[]>([]);
  readonly call = signal<CurrentCall | null>(null);
  readonly remoteVoice = signal<RemoteVoice | null>(null);
  readonly roster = signal<RosterMember[]>([]);
  readonly channelMembers = signal<Member[]>([]);
  readonly privacy = signal<Privacy>(kNoPrivacy);
  // Chat id → unread messages (only counts above 0).
  readonly unread = signal<ReadonlyMap<string, number>>(new Map());
  readonly drafts = new Map<string, string>();
  // Public id → avatar key.
  readonly avatars = signal<ReadonlyMap<string, string>>(new Map());
  readonly order = signal<string[]>([]);
  readonly expanded = signal<ReadonlySet<string>>(new Set());
  readonly pins = signal<string[]>([]);
  readonly online = signal(false);
  readonly localSession = signal("");
  readonly fileKey = signal(false);

  constructor(private readonly store: KeyStore) {}

  // Rebuilds the state from one raw snapshot (`decoded`: the same already decoded). `local`
  // marks a snapshot of the local history.
  apply(raw: Json, local: boolean, decoded?: StateSnapshot): StateChange {
    const s = decoded ?? decodeState(raw);
    const change: StateChange = { accountChanged: false, previousChat: this.chat.value, chatChanged: false, callEnded: false };
    batch(() => {
      this.flags.value = s.flags;
      if (!local && this.localSession.value !== "") this.localSession.value = "";
      this.separateChat.value = s.chatRoom !== null;
      this.separateRoster.value = s.rosterRoom !== null;
      const chat = s.chatRoom ?? s.room;
      const roster = s.rosterRoom ?? (chat.startsWith("dm-") ? "" : s.room);
      this.room.value = s.room;
      if (chat !== this.chat.value) {
        change.chatChanged = true;
        this.chat.value = chat;
      }
      this.rosterChat.value = roster;
      if (!local) this.online.value = true;

      if (s.subject !== this.subject.value) {
        change.accountChanged = true;
        this.subject.value = s.subject;
        this.loadAccountLists(s.subject, s.rooms);
      }
      this.directChats.value = unchanged(this.directChats.value, s.directChats);
      this.channels.value = unchanged(this.channels.value, sortByOrder(s.rooms, this.order.value));
      this.unread.value = unchanged(this.unread.value, mergeUnread(change.accountChanged ? new Map() : this.unread.value, s, this.drafts));

      this.readRoster(s, roster === s.room);
      this.privacy.value = {
        rejectFriendRequests: s.rejectFriendRequests,
        friendRequestRetry: s.friendRequestRetry,
        hideLastSeen: s.hideLastSeen,
        hidePlatform: s.hidePlatform,
        keepMessagesUnread: s.keepMessagesUnread,
      };
      this.about.value = s.about;
      this.aboutOffered.value = s.aboutOffered;
      change.callEnded = this.call.value !== null && s.call === null && s.remoteVoice === null;
      this.call.value = s.call;
      this.remoteVoice.value = s.remoteVoice;
      this.friends.value = unchanged(this.friends.value, s.friends);
      this.requests.value = unchanged(this.requests.value, s.requests);
      this.outgoing.value = unchanged(this.outgoing.value, s.outgoing);
      this.incoming.value = unchanged(this.incoming.value, s.incoming);
      this.roomInvites.value = unchanged(this.roomInvites.value, s.roomInvites);
      this.pendingVoiceInvitees.value = unchanged(this.pendingVoiceInvitees.value, s.pendingVoiceInvitees);
      this.name.value = s.name;
      this.self.value = s.self;
      this.friendId.value = s.friendId;
      this.serverAway.value = s.away;
      this.serverLastSeenAt.value = s.lastSeenAt;
      this.fileKey.value = s.fileKey !== null;
      const avatars = new Map<string, string>();
      for (const [id, key] of Object.entries(s.flags.avatars ?? {})) if (key !== "") avatars.set(id, key);
      this.avatars.value = avatars;
    });
    return change;
  }

  // "desktopPresence": the backend's idle state; the last-seen time only comes with away.
  setDesktopPresence(away: boolean, lastSeenAt: string): void {
    batch(() => {
      this.desktopAway.value = away;
      this.desktopLastSeenAt.value = away ? lastSeenAt : "";
    });
  }

  // A new connection attempt: the backend reports its idle state again for it.
  clearDesktopPresence(): void {
    batch(() => {
      this.desktopAway.value = null;
      this.desktopLastSeenAt.value = "";
    });
  }

  // Going offline: nothing counts as present any more.
  markOffline(): void {
    batch(() => {
      this.online.value = false;
      this.incoming.value = [];
      this.roomInvites.value = [];
      this.call.value = null;
      this.remoteVoice.value = null;
      this.roster.value = [];
      this.channelMembers.value = [];
      const zero = (c: Channel): Channel => ({ ...c, count: 0, onlineMembers: [], voiceMembers: [], rooms: c.rooms.map(zero) });
      this.channels.value = this.channels.value.map(zero);
      this.friends.value = this.friends.value.map((f) => ({ ...f, online: false, away: false, location: null }));
    });
  }

  // Sign-out: every chat, list and count forgotten.
  clear(): void {
    batch(() => {
      for (const s of [this.subject, this.self, this.name, this.friendId, this.about, this.serverLastSeenAt, this.room, this.chat, this.rosterChat, this.localSession]) s.value = "";
      this.serverAway.value = false;
      this.aboutOffered.value = false;
      this.clearDesktopPresence();
      this.online.value = false;
      this.fileKey.value = false;
      this.separateChat.value = false;
      this.separateRoster.value = false;
      this.flags.value = kNoFlags;
      this.channels.value = [];
      this.directChats.value = [];
      this.friends.value = [];
      this.requests.value = [];
      this.outgoing.value = [];
      this.incoming.value = [];
      this.roomInvites.value = [];
      this.pendingVoiceInvitees.value = [];
      this.call.value = null;
      this.remoteVoice.value = null;
      this.roster.value = [];
      this.channelMembers.value = [];
      this.privacy.value = kNoPrivacy;
      this.unread.value = new Map();
      this.drafts.clear();
      this.avatars.value = new Map();
      this.order.value = [];
      this.expanded.value = new Set();
      this.pins.value = [];
    });
  }

  // The user's channel order: applied at once and stored for the account.
  setOrder(ids: string[]): void {
    this.order.value = ids;
    this.channels.value = sortByOrder(this.channels.value, ids);
    this.storeFor(kKeys.roomOrder, ids);
  }

  toggleExpanded(channel: string): void {
    const next = new Set(this.expanded.value);
    if (next.has(channel)) next.delete(channel);
    else next.add(channel);
    this.expanded.value = next;
    this.storeFor(kKeys.expanded, [...next]);
  }

  setPins(ids: string[]): void {
    this.pins.value = ids;
    this.storeFor(kKeys.pins, ids);
  }

  // The pin list again from storage (another window of the account changed it).
  reloadPins(): void {
    this.pins.value = this.subject.value === "" ? [] : (storedIds(this.store, kKeys.pins + this.subject.value) ?? []);
  }

  // The ids of the listed channels in their current order.
  channelIds(): string[] {
    return this.channels.value.map((c) => c.id);
  }

  // A chat the user read locally: its unread mark goes away.
  dropUnread(chat: string): void {
    if (!this.unread.value.has(chat)) return;
    const next = new Map(this.unread.value);
    next.delete(chat);
    this.unread.value = next;
  }

  private loadAccountLists(subject: string, channels: Channel[]): void {
    this.order.value = subject === "" ? [] : (storedIds(this.store, kKeys.roomOrder + subject) ?? []);
    this.expanded.value = subject === "" ? new Set() : loadExpanded(this.store, subject, channels);
    this.pins.value = subject === "" ? [] : (storedIds(this.store, kKeys.pins + subject) ?? []);
  }

  // The roster chat's people, invited callers as pending members, and the channel's members who
  // are elsewhere (those with a pending room invitation join the room's people as pending).
  private readRoster(s: StateSnapshot, rosterIsRoom: boolean): void {
    const people: RosterMember[] = (rosterIsRoom ? s.members : s.chatMembers).map((m) => ({ ...m, pending: false }));
    for (const id of s.pendingVoiceInvitees) {
      if (people.some((m) => m.friendId === id)) continue;
      const name = s.friends.find((f) => f.friendId === id)?.name ?? id;
      people.push({ ...blankMember(), id: "pending-" + id, friendId: id, name, pending: true });
    }
    const inRoom = new Set(people.map((m) => m.friendId));
    const invited = new Set(s.pendingRoomInvitees);
    const channel: Member[] = [];
    for (const m of s.channelMembers) {
      if (inRoom.has(m.friendId)) continue;
      if (invited.has(m.friendId)) people.push({ ...m, pending: true });
      else channel.push(m);
    }
    this.roster.value = people;
    this.channelMembers.value = channel;
  }

  private storeFor(prefix: string, value: unknown): void {
    if (this.subject.value === "") return;
    try {
      this.store.set(prefix + this.subject.value, value);
    } catch {
      // storage failures are ignored
    }
  }
}

function blankMember(): Member {
  return {
    id: "",
    friendId: "",
    name: "",
    voice: "",
    muted: false,
    deaf: false,
    offline: false,
    away: false,
    platforms: { mobile: false, desktop: false },
    badge: null,
    avatar: "",
    mixId: "",
    roomId: "",
    inChannelVoice: false,
    voiceMutedUntil: "",
    steamGame: null,
    direct: false,
  };
}

// Unread counts after a snapshot: integer server counts replace the local ones (0 removes the
// entry), other chats keep theirs; chats that vanished lose their count and their draft.
export function mergeUnread(previous: ReadonlyMap<string, number>, s: StateSnapshot, drafts: Map<string, string>): Map<string, number> {
  const unread = new Map(previous);
  const known = new Set<string>();
  const take = (id: string, count: number | undefined) => {
    known.add(id);
    if (count === undefined) return;
    if (count > 0) unread.set(id, count);
    else unread.delete(id);
  };
  for (const c of s.rooms) {
    take(c.id, c.unread);
    for (const r of c.rooms) take(r.id, r.unread);
  }
  for (const d of s.directChats) take(d.id, d.unread);
  for (const id of [...unread.keys()]) if (!known.has(id)) unread.delete(id);
  for (const id of [...drafts.keys()]) if (!known.has(id)) drafts.delete(id);
  return unread;
}
