// The open chat's part of the client state: its loaded messages with the paging cursor, the
// selection and the reply draft. The history view owns the list; the composer reads and drops
// the reply draft. Every event that names one message is applied here, so the view only draws.

import { batch, signal } from "@preact/signals";
import type { EventOf } from "../protocol/events";
import {
  appendMessage,
  applyDeleted,
  applyEdited,
  applyPoll,
  applyPreview,
  applyReactions,
  applyReceipt,
  replyDraftSurvives,
} from "../protocol/message_list";
import { acceptsHistoryPage, prependOlder } from "../protocol/messages";
import { keepSame } from "../state/lists";
import type { Message } from "../protocol/records";
import { HistoryUi } from "./history_ui";

export interface ReplyDraft {
  messageId: string;
  chat: string;
}

// What the next drawing does with the scroll position: go to the end, stay at the end if the
// view was there (and no notification position is kept), keep the first visible message of the
// old list in place (a page put in front), reveal one message (kept there as the notification
// position), or leave the position alone. The view consumes it after drawing.
export type ScrollIntent =
  | { kind: "end" }
  | { kind: "stick" }
  | { kind: "anchor" }
  | { kind: "reveal"; messageId: string }
  | { kind: "none" };

// Quote kinds whose excerpt is not the source's text (it names the kind, the file or the question).
const kMediaQuoteKinds = new Set(["image", "sticker", "voice", "document", "videoNote", "poll"]);

// How long a pending older-history request waits for its page.
export const kHistoryRequestMs = 10_000;

// The message the notification position starts at. "readThrough" is the server's first unread
// message: taken when the history holds it, and "" means nothing is unread. Without the field
// (older servers), or when it lies before the loaded page, `unread` incoming messages are counted
// back from the newest. "" for none.
export function firstUnreadId(messages: readonly Message[], readThrough: string | null, unread: number): string {
  if (readThrough === "") return "";
  if (readThrough !== null && messages.some((m) => m.id === readThrough)) return readThrough;
  if (unread <= 0) return "";
  let left = unread;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i]!.mine) continue;
    left--;
    if (left === 0) return messages[i]!.id;
  }
  // Fewer incoming messages loaded than unread: the oldest incoming one.
  return messages.find((m) => !m.mine)?.id ?? "";
}

export class ConversationState {
  // The chat whose history the list holds ("" before its first "history").
  readonly chat = signal("");
  // Loaded messages in display order, oldest first.
  readonly messages = signal<readonly Message[]>([]);
  // The paging cursor for older messages ("" when there is no older page).
  readonly before = signal("");
  // A message older than the loaded pages whose file is still deliverable.
  readonly olderFile = signal<Message | null>(null);
  // The history request in flight: its cursor, or null.
  readonly pendingHistory = signal<string | null>(null);
  // The list came from the local history (offline reading).
  readonly local = signal(false);
  readonly replyDraft = signal<ReplyDraft | null>(null);
  readonly selected = signal<ReadonlySet<string>>(new Set());
  // The history is scrolled to within 60 pixels of its end.
  readonly atEnd = signal(true);
  // Set when the chat was opened from a notification: the next drawing scrolls to the first
  // unread message and keeps that position instead of following new messages.
  readonly reveal = signal<"firstUnread" | null>(null);
  // The notification position is kept until the user scrolls to the end.
  readonly keepPosition = signal(false);
  readonly scroll = signal<ScrollIntent>({ kind: "end" });
  // Reaction bars to animate once ("reactionsUpdated" with "play"): message id → a counter.
  readonly played = signal<ReadonlyMap<string, number>>(new Map());
  // The history's message menu and its editing and deletion dialogs.
  readonly ui = new HistoryUi();

  // Sign-out: everything of the old chat goes, the notification request too.
  clear(): void {
    batch(() => {
      this.changeChat();
      this.reveal.value = null;
    });
  }

  // A change of the open chat: list, cursor, older file message, selection, reply draft and the
  // pending request go. A notification's reveal request survives, since it was made for the
  // chat being opened.
  changeChat(): void {
    batch(() => {
      this.chat.value = "";
      this.messages.value = [];
      this.before.value = "";
      this.olderFile.value = null;
      this.pendingHistory.value = null;
      this.local.value = false;
      this.replyDraft.value = null;
      this.selected.value = new Set();
      this.atEnd.value = true;
      this.keepPosition.value = false;
      this.scroll.value = { kind: "none" };
      this.played.value = new Map();
    });
  }

  // A "history" for `openChat`: the list is replaced. `unread` is the chat's unread count, for
  // finding the first unread message on servers without "readThrough". Returns whether it was
  // taken.
  applyHistory(e: EventOf<"history">, local: boolean, openChat: string, unread: number): boolean {
    if (openChat === "" || e.room !== openChat) return false;
    batch(() => {
      const sameChat = this.chat.value === e.room;
      this.chat.value = e.room;
      this.local.value = local;
      this.before.value = e.before;
      this.olderFile.value = e.olderMessage;
      this.pendingHistory.value = null;
      // The same chat sent again (a reconnection, a refresh): the messages that did not change
      // keep their objects, so they are not drawn again.
      this.setList(sameChat ? keepSame(this.messages.value, e.messages) : e.messages);
      const revealId = this.reveal.value === "firstUnread" ? firstUnreadId(e.messages, e.readThrough, unread) : "";
      this.reveal.value = null;
      if (revealId !== "") {
        this.keepPosition.value = true;
        this.scroll.value = { kind: "reveal", messageId: revealId };
      } else if (!sameChat || !this.keepPosition.value) {
        this.keepPosition.value = false;
        this.scroll.value = { kind: "end" };
      } else {
        this.stick();
      }
    });
    return true;
  }

  // Reveals one message of the list (a file's message shown from the file buffer). Returns
  // whether the list holds it.
  revealMessage(messageId: string): boolean {
    if (this.find(messageId) === undefined) return false;
    batch(() => {
      this.keepPosition.value = true;
      this.scroll.value = { kind: "reveal", messageId };
    });
    return true;
  }

  // Reveals the first unread message of the list already shown (a notification for the chat
  // that is open). Returns whether there was one.
  revealFirstUnread(unread: number): boolean {
    const id = firstUnreadId(this.messages.value, null, unread);
    this.reveal.value = null;
    if (id === "") return false;
    batch(() => {
      this.keepPosition.value = true;
      this.scroll.value = { kind: "reveal", messageId: id };
    });
    return true;
  }

  // Starts an older-history request when one may be made: returns the cursor to ask for, or
  // null (no cursor, no chat, or a request already pending).
  beginOlder(): string | null {
    const before = this.before.value;
    if (before === "" || this.chat.value === "" || this.pendingHistory.value !== null) return null;
    this.pendingHistory.value = before;
    return before;
  }

  // The pending request ended without its page (an error, a timeout, a failed send).
  endHistoryRequest(): void {
    this.pendingHistory.value = null;
  }

  // A "historyPage": taken only for the open chat, while its request is pending and for the
  // current cursor; known messages are not duplicated. Returns whether it was taken.
  applyHistoryPage(e: EventOf<"historyPage">, openChat: string): boolean {
    const cursor = { openChat, before: this.before.value, requestPending: this.pendingHistory.value !== null };
    if (this.chat.value !== openChat || !acceptsHistoryPage(e, cursor)) return false;
    batch(() => {
      this.messages.value = prependOlder(this.messages.value, e.messages);
      this.before.value = e.before;
      this.pendingHistory.value = null;
      this.scroll.value = { kind: "anchor" };
    });
    return true;
  }

  // A "message" of the open chat is appended (or replaces its echo). Returns whether it was.
  applyMessage(e: EventOf<"message">, openChat: string): boolean {
    if (!this.isOpen(e.room, openChat)) return false;
    batch(() => {
      this.messages.value = appendMessage(this.messages.value, e.message);
      // The user's own new message always brings the view to its end.
      if (e.mine && this.scroll.value.kind !== "reveal") this.scroll.value = { kind: "end" };
      else this.stick();
    });
    return true;
  }

  // The message takes its new text; replies quote it again (the event's quote, else the new text
  // for quotes of plain text, since the other kinds do not show the text).
  applyEdited(e: EventOf<"messageEdited">, openChat: string): boolean {
    if (!this.isOpen(e.room, openChat)) return false;
    let list = applyEdited(this.messages.value, e);
    if (e.quote === null) {
      list = list.map((m) => (m.replyTo === e.messageId && m.quote && !kMediaQuoteKinds.has(m.quote.kind) ? { ...m, quote: { ...m.quote, text: e.text } } : m));
    }
    this.update(list);
    if (this.olderFile.value?.id === e.messageId) {
      this.olderFile.value = { ...this.olderFile.value, text: e.text, revision: e.revision, preview: null };
    }
    return true;
  }

  // The message leaves the list, the selection and the reply draft; replies lose their quote.
  applyDeleted(e: EventOf<"messageDeleted">, openChat: string): boolean {
    if (!this.isOpen(e.room, openChat)) return false;
    batch(() => {
      if (this.olderFile.value?.id === e.messageId) this.olderFile.value = null;
      this.setList(applyDeleted(this.messages.value, e.messageId));
    });
    return true;
  }

  applyPreview(e: EventOf<"messagePreview">, openChat: string): boolean {
    if (!this.isOpen(e.room, openChat)) return false;
    this.update(applyPreview(this.messages.value, e));
    return true;
  }

  applyReceipt(e: EventOf<"messageReceipt">, openChat: string): boolean {
    if (!this.isOpen(e.room, openChat)) return false;
    this.update(applyReceipt(this.messages.value, e));
    return true;
  }

  applyReactions(e: EventOf<"reactionsUpdated">, openChat: string): boolean {
    if (!this.isOpen(e.room, openChat)) return false;
    batch(() => {
      this.update(applyReactions(this.messages.value, e));
      if (e.play) {
        const next = new Map(this.played.value);
        next.set(e.messageId, (next.get(e.messageId) ?? 0) + 1);
        this.played.value = next;
      }
    });
    return true;
  }

  applyPoll(e: EventOf<"pollUpdated">, openChat: string): boolean {
    if (!this.isOpen(e.room, openChat)) return false;
    this.update(applyPoll(this.messages.value, e));
    return true;
  }

  // Marks a reaction bar unseen again after a failed "viewReactions".
  markUnseen(messageId: string): void {
    this.update(this.messages.value.map((m) => (m.id === messageId && m.reactions ? { ...m, reactions: { ...m.reactions, unseen: true } } : m)));
  }

  // Marks a reaction bar seen once "viewReactions" went out, so it is sent once.
  markSeen(messageId: string): void {
    this.update(this.messages.value.map((m) => (m.id === messageId && m.reactions?.unseen ? { ...m, reactions: { ...m.reactions, unseen: false } } : m)));
  }

  toggleSelected(messageId: string): void {
    const next = new Set(this.selected.value);
    if (next.has(messageId)) next.delete(messageId);
    else next.add(messageId);
    batch(() => {
      this.selected.value = next;
      this.stick();
    });
  }

  clearSelection(): void {
    if (this.selected.value.size === 0) return;
    batch(() => {
      this.selected.value = new Set();
      this.stick();
    });
  }

  // A message of the list (or the older file message) by id.
  find(messageId: string): Message | undefined {
    if (this.olderFile.value?.id === messageId) return this.olderFile.value;
    return this.messages.value.find((m) => m.id === messageId);
  }

  private isOpen(room: string, openChat: string): boolean {
    return openChat !== "" && room === openChat && this.chat.value === openChat;
  }

  // Replaces the list and drops the selected ids and the reply draft that left it.
  private setList(list: readonly Message[]): void {
    batch(() => {
      this.messages.value = list;
      const ids = new Set(list.map((m) => m.id));
      const selected = [...this.selected.value].filter((id) => ids.has(id));
      if (selected.length !== this.selected.value.size) this.selected.value = new Set(selected);
      this.stick();
      const draft = this.replyDraft.value;
      if (draft && (draft.chat !== this.chat.value || !replyDraftSurvives(draft.messageId, list))) this.replyDraft.value = null;
    });
  }

  // The drawing applied the scroll intent.
  consumeScroll(): void {
    if (this.scroll.value.kind !== "none") this.scroll.value = { kind: "none" };
  }

  // A change that keeps the view at the end when it was there, unless a stronger intent waits.
  stick(): void {
    if (this.scroll.value.kind === "none") this.scroll.value = { kind: "stick" };
  }

  // A change inside messages (no message leaves).
  private update(list: readonly Message[]): void {
    batch(() => {
      this.messages.value = list;
      this.stick();
    });
  }
}
