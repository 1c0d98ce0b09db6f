// What sending attachments takes from the page: the file connection and the account it belongs
// to, whether the open chat may be written to, the file buffer, the reply draft, the one send
// queue, the backend's bound methods and the ways to tell the user. Nothing here knows who
// provides them; the page passes an adapter, tests pass what they check.

import type { ReadonlySignal } from "@preact/signals";
import type { SendJob } from "../../conversation/send_queue";
import type { PickingActivity } from "../../conversation/activity";
import type { ProtocolHandlers } from "../../protocol/events";

export interface SendHost {
  // The connection-attempt id while the server offers files, the local-history id in local
  // mode, else "".
  readonly fileConnection: ReadonlySignal<string>;
  readonly account: ReadonlySignal<string>;
  // The open chat ("" for none).
  readonly chat: ReadonlySignal<string>;
  localMode(): boolean;
  writable(chat: string): boolean;
  // The server and the backend offer attachment modes.
  modesOffered(): boolean;
  // Polls can be created from the attach dialog.
  pollsOffered(): boolean;
  // "Опрос": opens the poll editor.
  openPoll(): void;
  // `SendAttachmentReply` exists.
  attachmentReplies(): boolean;
  // The file buffer's used bytes reached its limit.
  bufferFull(): boolean;
  reloadBuffer(): void;
  // A send needed room in the buffer: the files tab shows its hint.
  bufferNeeded(): void;
  openFilesTab(): void;
  // The message of attachment `id` is drawn again (its card now knows the file).
  attachmentSent(id: string): void;
  // The reply draft's message id when it belongs to `chat`, else "".
  replyDraft(chat: string): string;
  // Drops the reply draft if it is still `messageId` of `chat`.
  dropReply(chat: string, messageId: string): void;
  notice(text: string): void;
  call(method: string, ...args: unknown[]): Promise<unknown>;
  // The page's one send queue.
  enqueue(chat: string, parts: Pick<SendJob, "run" | "skip">): void;
  beginActivity(kind: PickingActivity): void;
  finishActivity(kind: PickingActivity): void;
  // The server's events, for the messages that carry a job's tag; null while there are none yet.
  subscribe(handlers: ProtocolHandlers): (() => void) | null;
  // Posts a page-chosen file (the page's `fetch`).
  fetch(input: string, init: RequestInit): Promise<Response>;
}
