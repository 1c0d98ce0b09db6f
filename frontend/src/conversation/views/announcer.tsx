// Says new messages of the open chat to screen readers, politely: the newest one when messages
// arrive at the end (not when a chat opens, an older page loads or one's own message goes out).

import { useEffect, useRef, useState } from "preact/hooks";
import type { ConversationViewHost } from "./view_host";
import type { Message } from "../../protocol/records";

// The longest part of a message's text that is read out.
const kSpokenText = 200;

export function announcement(before: { chat: string; newest: string }, chat: string, messages: readonly Message[]): string {
  const newest = messages.at(-1);
  if (!newest || chat !== before.chat || before.newest === "" || newest.id === before.newest || newest.mine) return "";
  // The earlier newest must still be there: a list replaced as a whole is no arrival.
  if (!messages.some((m) => m.id === before.newest)) return "";
  const text = newest.text.trim();
  const body = text !== "" ? (text.length > kSpokenText ? `${text.slice(0, kSpokenText)}…` : text) : newest.attachment ? "вложение" : "";
  return body !== "" ? `Новое сообщение от ${newest.name}: ${body}` : `Новое сообщение от ${newest.name}`;
}

export function NewMessageAnnouncer({ page }: { page: ConversationViewHost }) {
  const conv = page.conversation;
  const messages = conv.messages.value;
  const chat = conv.chat.value;
  const seen = useRef({ chat: "", newest: "" });
  const [text, setText] = useState("");
  useEffect(() => {
    const said = announcement(seen.current, chat, messages);
    const otherChat = seen.current.chat !== chat;
    seen.current = { chat, newest: messages.at(-1)?.id ?? "" };
    if (said !== "") setText(said);
    else if (otherChat) setText("");
  }, [messages, chat]);
  return (
    <div id="history-announcer" class="visually-hidden" role="status" aria-live="polite" aria-atomic="true">
      {text}
    </div>
  );
}
