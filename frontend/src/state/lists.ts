// What the sidebar and the friends view list, derived from the client state.

import type { Channel, DirectChat, Friend } from "../protocol/records";

export const kSearchThreshold = 6;

// Channels plus rooms: the search field shows when there are more than six.
export function entryCount(channels: readonly Channel[]): number {
  return channels.reduce((n, c) => n + 1 + c.rooms.length, 0);
}

export interface ChannelView {
  channel: Channel;
  rooms: Channel[];
}

// Case-insensitive substring search: a matching channel shows all its rooms, otherwise only
// its matching rooms; channels with neither are left out.
export function filterChannels(channels: readonly Channel[], query: string): ChannelView[] {
  const q = query.trim().toLocaleLowerCase("ru");
  if (q === "") return channels.map((channel) => ({ channel, rooms: channel.rooms }));
  const out: ChannelView[] = [];
  for (const channel of channels) {
    if (channel.name.toLocaleLowerCase("ru").includes(q)) {
      out.push({ channel, rooms: channel.rooms });
      continue;
    }
    const rooms = channel.rooms.filter((r) => r.name.toLocaleLowerCase("ru").includes(q));
    if (rooms.length > 0) out.push({ channel, rooms });
  }
  return out;
}

// The direct-chat column: saved chats or chats with messages that are not closed, newest first,
// then the pinned ones moved to the front in pin order.
export function directColumn(chats: readonly DirectChat[], pins: readonly string[]): DirectChat[] {
  const shown = chats
    .filter((c) => (c.saved || c.lastMessage > 0) && !c.closed)
    .sort((a, b) => b.lastMessage - a.lastMessage);
  const pinned = pins.map((id) => shown.find((c) => c.id === id)).filter((c): c is DirectChat => c !== undefined);
  return [...pinned, ...shown.filter((c) => !pins.includes(c.id))];
}

export interface FriendGroups {
  online: Friend[];
  away: Friend[];
  offline: Friend[];
}

const collator = new Intl.Collator("ru");

// The game a friend or member plays: a text, or an object with a "name"; "" for none.
export function gameName(game: unknown): string {
  if (typeof game === "string") return game;
  if (typeof game === "object" && game !== null && typeof (game as { name?: unknown }).name === "string") {
    return (game as { name: string }).name;
  }
  return "";
}

// Online: present and either not away or playing a game; away: present and away; the rest offline.
export function groupFriends(friends: readonly Friend[]): FriendGroups {
  const groups: FriendGroups = { online: [], away: [], offline: [] };
  for (const f of friends) {
    if (!f.online) groups.offline.push(f);
    else if (!f.away || gameName(f.steamGame) !== "") groups.online.push(f);
    else groups.away.push(f);
  }
  for (const g of [groups.online, groups.away, groups.offline]) g.sort((a, b) => collator.compare(a.name, b.name));
  return groups;
}

export const kRoomIcons: readonly [string, string][] = [
  ["chat", "Чат (по умолчанию)"],
  ["users", "Компания"],
  ["mic", "Голос"],
  ["headphones", "Наушники"],
  ["radio", "Эфир"],
  ["music", "Музыка"],
  ["gamepad", "Игры"],
  ["video", "Кино"],
  ["image", "Галерея"],
  ["camera", "Фото"],
  ["megaphone", "Объявления"],
  ["calendar", "События"],
  ["coffee", "Кофейня"],
  ["book", "Читальный зал"],
  ["document", "Заметки"],
  ["folder", "Файлы"],
  ["briefcase", "Работа"],
  ["monitor", "Компьютеры"],
  ["code", "Код"],
  ["lightbulb", "Идеи"],
  ["palette", "Творчество"],
  ["globe", "Мир"],
  ["compass", "Путешествия"],
  ["mountain", "Природа"],
  ["trophy", "Турниры"],
  ["star", "Избранное"],
  ["heart", "Уют"],
  ["paw", "Питомцы"],
  ["rocket", "Космос"],
  ["moon", "Ночная комната"],
];

const kIconKeys = new Set(kRoomIcons.map(([key]) => key));

// A room's icon key, "chat" for an unknown or missing one.
export function roomIcon(key: string): string {
  return kIconKeys.has(key) ? key : "chat";
}

export interface PresenceSection {
  title: string;
  names: string[];
}

// Who is present in a channel or room, for the popup over its people count or on-air mark. Names
// are sorted in Russian collation; an empty section shows "Никого".
export function presenceSections(entry: Channel, isRoom: boolean, separateChat: boolean, names: (friendId: string) => string): PresenceSection[] {
  const sort = (list: string[]) => [...list].sort((a, b) => collator.compare(a, b));
  const present = sort(entry.onlineMembers.map((m) => m.name));
  const onAir = sort(entry.voiceMembers.map((m) => m.name));
  const sections: PresenceSection[] = [];
  if (isRoom && present.length === 0 && onAir.length === 0 && entry.chatMemberIds.length === 0) {
    return [{ title: "В комнате никого нет", names: [] }];
  }
  sections.push({ title: isRoom ? "Сейчас в комнате" : "Сейчас в сети", names: present });
  if (separateChat) sections.push({ title: "Сейчас в чате", names: sort(entry.chatMemberIds.map(names)) });
  sections.push({ title: "Сейчас в эфире", names: onAir });
  return sections;
}

// Whether two decoded values (plain objects, arrays, Maps, Sets, primitives) hold the same data.
export function sameData(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameData(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  if (a instanceof Map || b instanceof Map) {
    if (!(a instanceof Map) || !(b instanceof Map) || a.size !== b.size) return false;
    for (const [k, v] of a) if (!b.has(k) || !sameData(v, b.get(k))) return false;
    return true;
  }
  if (a instanceof Set || b instanceof Set) {
    if (!(a instanceof Set) || !(b instanceof Set) || a.size !== b.size) return false;
    for (const v of a) if (!b.has(v)) return false;
    return true;
  }
  if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  const ra = a as Record<string, unknown>;
  const rb = b as Record<string, unknown>;
  for (const k of ka) if (!Object.hasOwn(rb, k) || !sameData(ra[k], rb[k])) return false;
  return true;
}

// `next`, or `previous` when it holds the same data: a signal given it back does not notify,
// so the lists drawn from it are not drawn again.
export function unchanged<T>(previous: T, next: T): T {
  return sameData(previous, next) ? previous : next;
}

// `next` with each element that holds the same data as the element of `previous` with its id
// replaced by that one (and `previous` itself when nothing changed): elements drawn from kept
// objects are not drawn again.
export function keepSame<T extends { id: string }>(previous: readonly T[], next: readonly T[]): readonly T[] {
  if (previous.length === 0) return next;
  const byId = new Map(previous.map((item) => [item.id, item]));
  let changed = previous.length !== next.length;
  const kept = next.map((item, i) => {
    const old = byId.get(item.id);
    if (old !== undefined && sameData(old, item)) {
      if (previous[i] !== old) changed = true;
      return old;
    }
    changed = true;
    return item;
  });
  return changed ? kept : previous;
}
