// Rules for the open chat's message list that follow from the chat events: which history pages
// are taken, how receipts combine, how long activity indicators last, and the small texts that
// answer dialog events.

import type { EventOf } from "./events";
import type { Message, Receipt } from "./records";
import { kTexts } from "./texts";

export interface HistoryCursor {
  openChat: string;
  // The "before" cursor of the open chat; empty when there are no older messages.
  before: string;
  requestPending: boolean;
}

// A page is taken only for the open chat, while its request is pending, and when it answers the
// current cursor: an answer for an older cursor would put messages in the wrong place.
export function acceptsHistoryPage(page: EventOf<"historyPage">, cursor: HistoryCursor): boolean {
  return cursor.requestPending && page.room === cursor.openChat && cursor.before !== "" && page.requestedBefore === cursor.before;
}

// The older messages of a page put before the list, leaving out those already known.
export function prependOlder(current: readonly Message[], older: readonly Message[]): Message[] {
  const known = new Set(current.map((m) => m.id));
  const added: Message[] = [];
  for (const m of older) {
    if (known.has(m.id)) continue;
    known.add(m.id);
    added.push(m);
  }
  return [...added, ...current];
}

// A receipt event applied to a message's receipt: a message already read stays read.
export function combineReceipt(current: Receipt | undefined, incoming: "delivered" | "read"): Receipt | undefined {
  if (current === "read") return current;
  return incoming;
}

export const kActivities: ReadonlySet<string> = new Set(["typing", "photo", "file", "emoji"]);
export const kMaxActivityMs = 7_000;

// How long the friend's activity is shown; 0 clears it (unknown activity or non-positive ttl).
export function activityDuration(activity: string, ttlMs: number): number {
  if (!kActivities.has(activity) || !(ttlMs > 0)) return 0;
  return Math.min(ttlMs, kMaxActivityMs);
}

// The description shown in a friend profile.
export function friendProfileText(about: string): string {
  return about.trim() === "" ? kTexts.emptyFriendProfile : about;
}

// The editor's line after "channelRolesSaved" or "roomRoleSaved"; `pending` is the command the
// role editor waits for.
export function roleSavedText(event: "channelRolesSaved" | "roomRoleSaved", pending: "saveChannelRole" | "deleteChannelRole" | "editRoomRole"): string {
  if (event === "roomRoleSaved") return kTexts.roomRoleSaved;
  return pending === "deleteChannelRole" ? kTexts.roleDeleted : kTexts.roleSaved;
}

export const kInviteSentTexts = {
  callInviteSent: kTexts.callInviteSent,
  roomInviteSent: kTexts.roomInviteSent,
  voiceInviteSent: kTexts.voiceInviteSent,
} as const;

// Messages of a list whose own entries carry a client tag, for confirming pending sends.
export function ownTags(messages: readonly Message[]): string[] {
  return messages.filter((m) => m.mine && m.clientTag !== "").map((m) => m.clientTag);
}
