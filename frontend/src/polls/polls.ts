// The poll editor opened from the attach dialog, and voting from the poll cards. The draft lives
// here while the editor is open; sending goes through the page's one send queue.

import { effect, signal } from "@preact/signals";
import type { PollDraft } from "../protocol/commands";
import { canAddOption, canRemoveOption, checkDraft, finalDraft, kMinOptions, type DraftCheck, type PollEditorDraft } from "./rules";

export interface PollsHost {
  // The open chat ("" for none).
  chat(): string;
  // Polls can be created in `chat` (the server offers them, the chat is writable, not a direct chat).
  creatable(chat: string): boolean;
  // Writing to `chat` is allowed (voting needs it too).
  writable(chat: string): boolean;
  // Takes the chat's reply draft, if any ("" otherwise).
  takeReply(chat: string): string;
  // Queues the poll in the one send queue.
  sendPoll(chat: string, draft: PollDraft, replyTo: string): void;
  // Sends "votePoll".
  vote(chat: string, messageId: string, choice: number): void;
}

export interface EditorState {
  chat: string;
  draft: PollEditorDraft;
  // Problems are shown once the user tried to send.
  tried: boolean;
}

function emptyDraft(): PollEditorDraft {
  return { question: "", options: Array.from({ length: kMinOptions }, () => ""), anonymous: false };
}

export class Polls {
  readonly editor = signal<EditorState | null>(null);

  constructor(private readonly host: PollsHost) {
    // The editor belongs to the chat it was opened in, and closes once polls cannot be made there.
    effect(() => {
      const chat = host.chat();
      const editor = this.editor.value;
      if (editor && (editor.chat !== chat || !host.creatable(editor.chat))) this.close();
    });
  }

  offered(): boolean {
    const chat = this.host.chat();
    return chat !== "" && this.host.creatable(chat);
  }

  open(): void {
    const chat = this.host.chat();
    if (chat === "" || !this.host.creatable(chat)) return;
    this.editor.value = { chat, draft: emptyDraft(), tried: false };
  }

  close(): void {
    this.editor.value = null;
  }

  private edit(change: (draft: PollEditorDraft) => PollEditorDraft): void {
    const editor = this.editor.peek();
    if (editor) this.editor.value = { ...editor, draft: change(editor.draft) };
  }

  setQuestion(text: string): void {
    this.edit((d) => ({ ...d, question: text }));
  }

  setOption(index: number, text: string): void {
    this.edit((d) => ({ ...d, options: d.options.map((o, i) => (i === index ? text : o)) }));
  }

  addOption(): void {
    this.edit((d) => (canAddOption(d.options.length) ? { ...d, options: [...d.options, ""] } : d));
  }

  removeOption(index: number): void {
    this.edit((d) => (canRemoveOption(d.options.length) ? { ...d, options: d.options.filter((_, i) => i !== index) } : d));
  }

  setAnonymous(anonymous: boolean): void {
    this.edit((d) => ({ ...d, anonymous }));
  }

  check(): DraftCheck | null {
    const editor = this.editor.value;
    return editor ? checkDraft(editor.draft) : null;
  }

  // Sends the draft when it is valid; otherwise shows what is wrong. Returns whether it was queued.
  submit(): boolean {
    const editor = this.editor.peek();
    if (!editor) return false;
    if (!checkDraft(editor.draft).valid) {
      this.editor.value = { ...editor, tried: true };
      return false;
    }
    if (!this.host.creatable(editor.chat)) {
      this.close();
      return false;
    }
    const replyTo = this.host.takeReply(editor.chat);
    this.host.sendPoll(editor.chat, finalDraft(editor.draft), replyTo);
    this.close();
    return true;
  }

  // Voting is possible in the open chat.
  writable(): boolean {
    const chat = this.host.chat();
    return chat !== "" && this.host.writable(chat);
  }

  // Clicking an option of a poll card.
  vote(chat: string, messageId: string, choice: number): void {
    if (chat === "" || !this.host.writable(chat) || choice < 0) return;
    this.host.vote(chat, messageId, choice);
  }
}
