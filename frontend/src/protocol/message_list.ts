// What the events that name one message change in the open chat's list. Each function returns
// a new list (the input is left as it was) so the state layer can hand it to its views as is.

import type { EventOf } from "./events";
import { combineReceipt } from "./messages";
import type { Message } from "./records";

// An incoming message: replaces the entry with its id (an echo of an own send), else appended.
export function appendMessage(list: readonly Message[], message: Message): Message[] {
  const index = list.findIndex((m) => m.id === message.id);
  if (index < 0) return [...list, message];
  const out = [...list];
  out[index] = message;
  return out;
}

// The text and revision are replaced and the link preview dropped; replies to it quote the new text.
export function applyEdited(list: readonly Message[], e: EventOf<"messageEdited">): Message[] {
  return list.map((m) => {
    if (m.id === e.messageId) return { ...m, text: e.text, revision: e.revision, preview: null };
    if (m.replyTo === e.messageId && e.quote) return { ...m, quote: e.quote };
    return m;
  });
}

// The message leaves the list and replies to it lose their quote.
export function applyDeleted(list: readonly Message[], messageId: string): Message[] {
  return list.filter((m) => m.id !== messageId).map((m) => (m.replyTo === messageId && m.quote ? { ...m, quote: null } : m));
}

export function applyPreview(list: readonly Message[], e: EventOf<"messagePreview">): Message[] {
  return list.map((m) => (m.id === e.messageId ? { ...m, preview: e.preview } : m));
}

export function applyReceipt(list: readonly Message[], e: EventOf<"messageReceipt">): Message[] {
  const ids = new Set(e.messageIds);
  return list.map((m) => (ids.has(m.id) ? { ...m, receipt: combineReceipt(m.receipt, e.receipt) } : m));
}

export function applyReactions(list: readonly Message[], e: EventOf<"reactionsUpdated">): Message[] {
  return list.map((m) => (m.id === e.messageId ? { ...m, reactions: e.reactions } : m));
}

export function applyPoll(list: readonly Message[], e: EventOf<"pollUpdated">): Message[] {
  return list.map((m) => (m.id === e.messageId ? { ...m, poll: e.poll } : m));
}

// A reply draft is kept only while the message it answers is still in the list.
export function replyDraftSurvives(replyTo: string, list: readonly Message[]): boolean {
  return replyTo !== "" && list.some((m) => m.id === replyTo);
}
