// Texts of the moderation events: restrictions of the microphone and of writing in a channel
// or one of its rooms.

import type { EventOf } from "./events";
import { kTexts } from "./texts";

export interface ModerationNotice {
  title: string;
  description: string;
  // When the event happened, and for restrictions when they end (ISO texts).
  at: string;
  until: string;
}

// "комнате «room» канала «channel»", or "канале «channel»" for the channel itself.
export function moderationPlace(channelName: string, roomName: string): string {
  return roomName !== "" ? `комнате «${roomName}» канала «${channelName}»` : `канале «${channelName}»`;
}

export function voiceMutedNotice(e: EventOf<"voiceMuted">): ModerationNotice {
  const place = moderationPlace(e.channelName, e.roomName);
  return { title: kTexts.voiceMutedTitle, description: `В ${place} вас не слышно. Вы можете слушать эфир.`, at: e.at, until: e.until };
}

export function voiceUnmutedNotice(e: EventOf<"voiceUnmuted">): ModerationNotice {
  const place = moderationPlace(e.channelName, e.roomName);
  const description = e.reason === "expired" ? `Истёк срок ограничения в ${place}.` : `В ${place} ограничение сняли досрочно.`;
  return { title: kTexts.voiceUnmutedTitle, description, at: e.at, until: "" };
}

export function chatMutedNotice(e: EventOf<"chatMuted">): ModerationNotice {
  const place = moderationPlace(e.channelName, e.roomName);
  return {
    title: kTexts.chatMutedTitle,
    description: `В ${place} вы можете читать чат. Отправка сообщений запрещена на 8 часов.`,
    at: e.at,
    until: e.until,
  };
}

export function chatUnmutedNotice(e: EventOf<"chatUnmuted">): ModerationNotice {
  const place = moderationPlace(e.channelName, e.roomName);
  const description = e.reason === "expired" ? `Срок запрета в ${place} истёк.` : `В ${place} запрет сняли досрочно.`;
  return { title: kTexts.chatUnmutedTitle, description, at: e.at, until: "" };
}

// The description of the notice when a moderator took the account off air.
export function removedFromVoiceText(roomName: string): string {
  return `Вы отключены от эфира «${roomName}». Вы можете подключиться снова.`;
}

// A chat restriction is announced once per room and deadline, however often the server repeats it.
export class ChatMuteOnce {
  private readonly seen = new Set<string>();

  // Whether this restriction is new and should be announced.
  take(room: string, until: string): boolean {
    const key = JSON.stringify([room, until]);
    if (this.seen.has(key)) return false;
    this.seen.add(key);
    return true;
  }

  clear(): void {
    this.seen.clear();
  }
}
