// The forward dialog's targets: friends with a writable direct chat (in the direct-chat order),
// the other friends, and the channels with their rooms that the account may write to.

import { chatPermission, chatRestriction, type ChatSource } from "../chat_context";
import type { ForwardTarget } from "../../protocol/commands";
import type { Channel, DirectChat, Friend } from "../../protocol/records";
import { directColumn } from "../../state/lists";

export interface ForwardChoice {
  // Unique within the lists: "friend:" + internal id or "room:" + chat id.
  key: string;
  name: string;
  target: ForwardTarget;
  // For channel entries: the channel's name, and whether this is one of its rooms.
  channel: string;
  room: boolean;
}

export interface ForwardLists {
  chats: ForwardChoice[];
  friends: ForwardChoice[];
  channels: ForwardChoice[];
}

export interface TargetSource {
  friends: readonly Friend[];
  directChats: readonly DirectChat[];
  pins: readonly string[];
  channels: readonly Channel[];
  // The chat rules for any chat id (restrictions and permissions are read per chat).
  source: (chat: string) => ChatSource;
  now: number;
}

const collator = new Intl.Collator("ru");

function friendChoice(friend: Friend, name: string): ForwardChoice {
  return { key: `friend:${friend.id}`, name, target: { friend: friend.id }, channel: "", room: false };
}

function mayWrite(s: TargetSource, chat: Channel): boolean {
  if (!chat.canEnter) return false;
  const source = s.source(chat.id);
  return chatRestriction(source, s.now) === null && chatPermission(source, "sendMessages");
}

export function forwardTargets(s: TargetSource): ForwardLists {
  const chats: ForwardChoice[] = [];
  const withChat = new Set<string>();
  for (const direct of directColumn(s.directChats, s.pins)) {
    if (!direct.canWrite || direct.service) continue;
    const friend = s.friends.find((f) => f.friendId === direct.friendId);
    if (!friend || withChat.has(friend.id)) continue;
    withChat.add(friend.id);
    chats.push(friendChoice(friend, friend.name !== "" ? friend.name : direct.name));
  }
  const friends = s.friends
    .filter((f) => !withChat.has(f.id))
    .sort((a, b) => collator.compare(a.name, b.name))
    .map((f) => friendChoice(f, f.name));
  const channels: ForwardChoice[] = [];
  for (const channel of s.channels) {
    if (mayWrite(s, channel)) channels.push({ key: `room:${channel.id}`, name: channel.name, target: { room: channel.id }, channel: channel.name, room: false });
    for (const room of channel.rooms) {
      if (mayWrite(s, room)) channels.push({ key: `room:${room.id}`, name: room.name, target: { room: room.id }, channel: channel.name, room: true });
    }
  }
  return { chats, friends, channels };
}

// Case-insensitive substring of the name or the channel name.
export function matchesSearch(choice: ForwardChoice, query: string): boolean {
  const q = query.trim().toLocaleLowerCase("ru");
  if (q === "") return true;
  return choice.name.toLocaleLowerCase("ru").includes(q) || choice.channel.toLocaleLowerCase("ru").includes(q);
}

export function filterTargets(lists: ForwardLists, query: string): ForwardLists {
  return {
    chats: lists.chats.filter((c) => matchesSearch(c, query)),
    friends: lists.friends.filter((c) => matchesSearch(c, query)),
    channels: lists.channels.filter((c) => matchesSearch(c, query)),
  };
}

// Whether the target with `key` is still offered.
export function stillOffered(lists: ForwardLists, key: string): boolean {
  return [...lists.chats, ...lists.friends, ...lists.channels].some((c) => c.key === key);
}
