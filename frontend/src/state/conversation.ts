// The open chat's part of the client state: its loaded messages with the paging cursor, the
// selection and the reply draft. The history view owns the list; the composer reads and drops
// the reply draft.

import { batch, signal } from "@preact/signals";
import type { Message } from "../protocol/records";

export interface ReplyDraft {
  messageId: string;
  chat: string;
}

export class ConversationState {
  // Loaded messages in display order, oldest first.
  readonly messages = signal<readonly Message[]>([]);
  // The paging cursor for older messages ("" when there is no older page).
  readonly before = signal("");
  // A message older than the loaded pages whose file is still deliverable.
  readonly olderFile = signal<Message | null>(null);
  // The history request in flight: its cursor, or null.
  readonly pendingHistory = signal<string | null>(null);
  readonly replyDraft = signal<ReplyDraft | null>(null);
  readonly selected = signal<ReadonlySet<string>>(new Set());
  // The history is scrolled to within 60 pixels of its end.
  readonly atEnd = signal(true);
  // Set when the chat was opened from a notification: the next drawing scrolls to the first
  // unread message and keeps that position instead of following new messages.
  readonly reveal = signal<"firstUnread" | null>(null);

  // A change of chat or sign-out: everything of the old chat goes.
  clear(): void {
    batch(() => {
      this.messages.value = [];
      this.before.value = "";
      this.olderFile.value = null;
      this.pendingHistory.value = null;
      this.replyDraft.value = null;
      this.selected.value = new Set();
      this.atEnd.value = true;
      this.reveal.value = null;
    });
  }
}
