// What the composer offers in the open chat: whether writing is allowed, its placeholder, the
// restriction line, and the text that replaces it in a direct chat one may not write to.

import { chatPermission, chatRestriction, writingAllowed, type ChatSource } from "../chat_context";
import type { ClientState } from "../../state/client";

export const kComposerTexts = {
  forbidden: "Отправка сообщений запрещена",
  restrictedUntil: "Отправка сообщений запрещена до ",
  friendsOnly: "Отправлять личные сообщения могут только друзья.",
  serviceReplies: "Ответы на сообщения Mervik отключены.",
  send: "Отправить",
  emoji: "Эмодзи",
  cancelReply: "Отменить ответ",
  replyTo: "Ответ на сообщение",
} as const;

// The most characters a draft holds.
export const kDraftMaxChars = 2_000;
// The draft grows with its content up to this height.
export const kDraftMaxHeightPx = 86;

export interface ComposerSetting {
  allowed: boolean;
  placeholder: string;
  // "Отправка сообщений запрещена до …" while a restriction runs, else "".
  restriction: string;
  // A direct chat one may not write to: the composer is hidden and this is shown instead.
  closed: string;
}

// The parts of the client state the rules read.
export function chatSource(state: ClientState, chat = state.chat.value): ChatSource {
  return {
    chat,
    online: state.online.value,
    flags: state.flags.value,
    channels: state.channels.value,
    directChats: state.directChats.value,
    callId: state.call.value?.id ?? "",
  };
}

// The chat's name as the composer's placeholder names it.
export function chatTitle(state: ClientState, chat: string): string {
  const direct = state.directChats.value.find((d) => d.id === chat);
  if (direct) return direct.name;
  const call = state.call.value;
  if (call && call.id === chat) return call.name;
  for (const channel of state.channels.value) {
    if (channel.id === chat) return channel.name;
    const room = channel.rooms.find((r) => r.id === chat);
    if (room) return room.name;
  }
  return "";
}

// Made once rather than on every drawing of the composer.
const kShortDateTime = new Intl.DateTimeFormat("ru-RU", { dateStyle: "short", timeStyle: "short" });

// Short date and time in the Russian format.
export function shortDateTime(date: Date): string {
  return kShortDateTime.format(date);
}

export function composerSetting(s: ChatSource, title: string, now: number): ComposerSetting {
  const direct = s.directChats.find((d) => d.id === s.chat);
  const closed = direct && !direct.canWrite ? (direct.service ? kComposerTexts.serviceReplies : kComposerTexts.friendsOnly) : "";
  const allowed = writingAllowed(s, now);
  const until = s.chat === "" ? null : chatRestriction(s, now);
  const forbidden = until !== null || (s.chat !== "" && !chatPermission(s, "sendMessages"));
  return {
    allowed,
    placeholder: allowed || !forbidden ? `Написать в «${title}»…` : kComposerTexts.forbidden,
    restriction: until !== null ? kComposerTexts.restrictedUntil + shortDateTime(until) : "",
    closed,
  };
}
