// The direct-chat column as a signal that notifies only when what the column draws changes:
// its order and each shown chat's name and friend. A message moves `lastMessage` on every
// arrival; while the chat keeps its place the column is not drawn again.

import { computed, type ReadonlySignal } from "@preact/signals";
import type { DirectChat } from "../protocol/records";
import { directColumn } from "../state/lists";

// What a row of the column draws (closed chats are not shown at all).
function sameRow(a: DirectChat, b: DirectChat): boolean {
  return a.id === b.id && a.name === b.name && a.friendId === b.friendId && a.closed === b.closed;
}

function sameColumn(a: readonly DirectChat[], b: readonly DirectChat[]): boolean {
  return a.length === b.length && a.every((chat, i) => sameRow(chat, b[i]!));
}

export function directColumnSignal(chats: ReadonlySignal<readonly DirectChat[]>, pins: ReadonlySignal<readonly string[]>): ReadonlySignal<readonly DirectChat[]> {
  let last: readonly DirectChat[] = [];
  return computed(() => {
    const next = directColumn(chats.value, pins.value);
    if (!sameColumn(last, next)) last = next;
    return last;
  });
}
