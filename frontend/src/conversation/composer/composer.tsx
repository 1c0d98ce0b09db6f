// The composer under the history: the draft, the reply draft's quote and the send button.

import { useEffect, useRef, useState } from "preact/hooks";
import { attachmentName, isVideoNoteName, kQuoteMissing } from "../message_parts";
import type { ConversationViewHost } from "../views/view_host";
import type { Message } from "../../protocol/records";
import { chatSource, chatTitle, composerSetting, kComposerTexts, kDraftMaxChars, kDraftMaxHeightPx } from "./rules";
import { AttachButton, AttachModesDialog, FailureRows, VideoQualityDialog } from "../../attachments/send/views";
import { MicButton } from "../../voice_messages/mic_button";
import { VoiceRecorderDialog } from "../../voice_messages/recorder_dialog";
import { NoteRecorderDialog } from "../../voice_messages/note_dialog";
import { kNoteTexts } from "../../voice_messages/texts";
import { PollEditor } from "../../polls/editor";
import { ComposerPicker } from "../../stickers/composer_picker";
import "./composer.css";

// The reply draft's excerpt of the replied message.
export function replyExcerpt(message: Message): string {
  if (message.sticker || message.stickerId !== "") return "Стикер";
  if (message.poll !== null) return message.text === "" ? "Опрос" : `Опрос · ${message.text}`;
  if (message.attachment !== null) {
    const name = attachmentName(message);
    return isVideoNoteName(name) ? "Кружочек" : name === "" ? "Файл" : `Файл · ${name}`;
  }
  return message.text;
}

function ReplyQuote({ page, chat }: { page: ConversationViewHost; chat: string }) {
  const draft = page.conversation.replyDraft.value;
  if (!draft || draft.chat !== chat) return null;
  const message = page.conversation.find(draft.messageId);
  return (
    <div id="reply-draft" class="reply-draft" aria-label={kComposerTexts.replyTo}>
      <div class="reply-draft-quote">
        {message && <span class="reply-draft-name">{message.name}</span>}
        <span class="reply-draft-text">{message ? replyExcerpt(message) : kQuoteMissing}</span>
      </div>
      <button
        type="button"
        class="icon-button reply-draft-cancel"
        aria-label={kComposerTexts.cancelReply}
        title={kComposerTexts.cancelReply}
        onClick={() => (page.conversation.replyDraft.value = null)}
      >
        ×
      </button>
    </div>
  );
}

// Fits the draft's height to its content, up to the limit.
function fitHeight(area: HTMLTextAreaElement | null): void {
  if (!area) return;
  area.style.height = "auto";
  area.style.height = `${Math.min(area.scrollHeight, kDraftMaxHeightPx)}px`;
}

export function Composer({ page }: { page: ConversationViewHost }) {
  const state = page.state;
  const chat = state.chat.value;
  void page.now.value;
  if (chat === "") return null;
  const setting = composerSetting(chatSource(state), chatTitle(state, chat), Date.now());
  if (setting.closed !== "") {
    return (
      <p id="composer-closed" class="composer-closed">
        {setting.closed}
      </p>
    );
  }
  return <ChatComposer key={chat} page={page} chat={chat} allowed={setting.allowed} placeholder={setting.placeholder} restriction={setting.restriction} />;
}

function ChatComposer({ page, chat, allowed, placeholder, restriction }: { page: ConversationViewHost; chat: string; allowed: boolean; placeholder: string; restriction: string }) {
  const drafts = page.state.drafts;
  const [text, setText] = useState(() => (drafts.get(chat) ?? "").slice(0, kDraftMaxChars));
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => fitHeight(area.current), [text]);
  // Choosing "Ответить" brings the user to the draft.
  const reply = page.conversation.replyDraft.value;
  const replyId = reply && reply.chat === chat ? reply.messageId : "";
  useEffect(() => {
    if (replyId !== "" && allowed) area.current?.focus();
  }, [replyId]);

  const change = (value: string) => {
    const next = value.slice(0, kDraftMaxChars);
    setText(next);
    if (next === "") drafts.delete(chat);
    else drafts.set(chat, next);
    return next;
  };

  const submit = () => {
    if (!allowed || text.trim() === "") return;
    const replyTo = page.outbox.takeReply(chat);
    page.outbox.sendText(chat, text, replyTo);
    change("");
    page.outbox.activity.finish("typing");
    area.current?.focus();
  };

  const emojiOpen = page.outbox.emojiOpen.value;
  const send = page.sendAttachments ?? null;
  const voice = page.voiceMessages ?? null;
  const dropTarget = send !== null && send.dragging.value && allowed;
  return (
    <div class="composer-area">
      {send && <FailureRows send={send} chat={chat} />}
      {allowed && <ComposerPicker outbox={page.outbox} text={text} limit={kDraftMaxChars} area={area} onText={change} stickers={page.stickers} />}
      <ReplyQuote page={page} chat={chat} />
      {restriction !== "" && (
        <p id="composer-restriction" class="composer-restriction">
          {restriction}
        </p>
      )}
      <form
        id="composer"
        class={(allowed ? "composer" : "composer disabled") + (dropTarget ? " drop-target" : "")}
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <textarea
          id="draft"
          ref={area}
          rows={1}
          maxLength={kDraftMaxChars}
          value={text}
          placeholder={placeholder}
          disabled={!allowed}
          aria-label={placeholder}
          onInput={(e) => {
            const value = change(e.currentTarget.value);
            if (e.currentTarget.value !== value) e.currentTarget.value = value;
            // Only the user's own typing counts as typing, not a draft restored or set by code.
            if (e.isTrusted) page.outbox.activity.typed(value);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              submit();
            } else if (e.key === "Escape" && !page.outbox.emojiOpen.value && page.conversation.replyDraft.value !== null) {
              e.preventDefault();
              e.stopPropagation();
              page.conversation.replyDraft.value = null;
            }
          }}
        />
        {send && <AttachButton send={send} />}
        {voice && allowed && <MicButton voice={voice} chat={chat} />}
        <button
          type="button"
          id="emoji-button"
          class={`icon-button emoji-button${emojiOpen ? " open" : ""}`}
          aria-label={kComposerTexts.emoji}
          title={kComposerTexts.emoji}
          aria-pressed={emojiOpen}
          aria-expanded={emojiOpen}
          disabled={!allowed}
          onClick={() => (page.outbox.emojiOpen.value = !page.outbox.emojiOpen.value)}
        >
          <svg class="composer-icon" viewBox="0 0 20 20" aria-hidden="true">
            <circle cx="10" cy="10" r="7.25" />
            <path d="M6.9 11.6a3.6 3.6 0 0 0 6.2 0" />
            <circle class="fill" cx="7.6" cy="8.2" r="0.9" />
            <circle class="fill" cx="12.4" cy="8.2" r="0.9" />
          </svg>
        </button>
        <button type="submit" id="send-button" class="primary send-button" title={kComposerTexts.send} disabled={!allowed || text.trim() === ""}>
          <svg class="composer-icon" viewBox="0 0 20 20" aria-hidden="true">
            <path d="M3.5 10 16 4l-4.6 12.3-2.3-5-5.6-1.3Z" />
            <path d="m9.1 11.3 3.4-3.6" />
          </svg>
          <span class="send-label">{kComposerTexts.send}</span>
        </button>
      </form>
      {send && <AttachModesDialog page={page} send={send} videoNote={voice?.noteShown() ? { label: kNoteTexts.record, open: () => voice.openNote() } : null} />}
      {send && <VideoQualityDialog page={page} send={send} />}
      {voice && <VoiceRecorderDialog page={page} recorder={voice.recorder} />}
      {voice && <NoteRecorderDialog page={page} recorder={voice.noteRecorder} onSend={() => voice.sendNote()} />}
      {page.polls && <PollEditor page={page} polls={page.polls} />}
    </div>
  );
}
