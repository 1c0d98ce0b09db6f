// The per-account stored lists of the channel list: the user's channel order, the expanded
// channels (taking over the older list of collapsed channels once), and the direct-chat pins.

import type { Channel } from "../protocol/records";

export interface KeyStore {
  get<T = unknown>(key: string): T | undefined;
  set(key: string, value: unknown): void;
  remove(key: string): void;
}

export const kKeys = {
  roomOrder: "mervik.roomOrder.",
  expanded: "mervik.expandedChannels.",
  collapsed: "mervik.collapsedChannels.",
  pins: "mervik.directChatPins.",
  lastRoom: "mervik.lastRoom.",
  directChatChannel: "mervik.directChatChannel.",
} as const;

// A stored list of ids; anything else (a bad or foreign value) counts as no list.
export function storedIds(store: KeyStore, key: string): string[] | null {
  let value: unknown;
  try {
    value = store.get(key);
  } catch {
    return null;
  }
  if (!Array.isArray(value)) return null;
  return [...new Set(value.filter((x): x is string => typeof x === "string" && x !== ""))];
}

// Channels in the stored order; channels the order does not know follow, in server order.
export function sortByOrder(channels: Channel[], order: readonly string[]): Channel[] {
  const rank = new Map(order.map((id, i) => [id, i]));
  const known = channels.filter((c) => rank.has(c.id)).sort((a, b) => rank.get(a.id)! - rank.get(b.id)!);
  return [...known, ...channels.filter((c) => !rank.has(c.id))];
}

// The expanded channels of an account. Without a stored list, the older collapsed list is taken
// over: every channel with rooms that was not collapsed becomes expanded (and the result stored).
export function loadExpanded(store: KeyStore, account: string, channels: Channel[]): Set<string> {
  const expanded = storedIds(store, kKeys.expanded + account);
  if (expanded) return new Set(expanded);
  const collapsed = storedIds(store, kKeys.collapsed + account);
  if (!collapsed) return new Set();
  const hidden = new Set(collapsed);
  const migrated = channels.filter((c) => c.rooms.length > 0 && !hidden.has(c.id)).map((c) => c.id);
  try {
    store.set(kKeys.expanded + account, migrated);
    store.remove(kKeys.collapsed + account);
  } catch {
    // storage failures are ignored
  }
  return new Set(migrated);
}

// The order after moving `id` one place up (-1) or down (+1); unchanged at either end.
export function moveByStep(ids: readonly string[], id: string, step: -1 | 1): string[] {
  const out = [...ids];
  const i = out.indexOf(id);
  const j = i + step;
  if (i < 0 || j < 0 || j >= out.length) return out;
  [out[i], out[j]] = [out[j]!, out[i]!];
  return out;
}

// The order after dropping `id` before or after `target`.
export function moveTo(ids: readonly string[], id: string, target: string, after: boolean): string[] {
  if (id === target || !ids.includes(id) || !ids.includes(target)) return [...ids];
  const out = ids.filter((x) => x !== id);
  const at = out.indexOf(target) + (after ? 1 : 0);
  out.splice(at, 0, id);
  return out;
}

// A drop lands after the target when it is below the target's vertical middle.
export function dropsAfter(y: number, top: number, height: number): boolean {
  return y > top + height / 2;
}
