// Attachment send jobs: each prepared file (or the backend's picker) is queued in the page's one
// send queue, its send result decides what happens next, and failed page-chosen files keep a
// row with retry until they are sent or dismissed.

import { batch, effect, signal } from "@preact/signals";
import { errorText } from "../../protocol/acks";
import { kTexts as kProtocolTexts } from "../../protocol/texts";
import type { SendHost } from "./host";
import { newJobTag } from "./tag";
import { kSendTexts } from "./texts";
import { uploadDocument } from "./upload";

// What a page-chosen file became before it is sent.
export type PreparedFile =
  // A compressed still image, for `SendChatImage`.
  | { kind: "image"; name: string; base64: string }
  // The file itself (documents, GIFs, videos), posted to "document".
  | { kind: "document"; name: string; blob: Blob };

export interface SendJobRecord {
  readonly tag: string;
  // The file connection and account it was started on.
  connection: string;
  readonly account: string;
  readonly chat: string;
  // The reply draft when the file was chosen ("" for none).
  readonly replyTo: string;
  // Null: the backend's picker chooses the file when the job's turn comes.
  readonly file: PreparedFile | null;
  readonly round: boolean;
  queued: boolean;
  failed: boolean;
  submitted: boolean;
  // The current try: the turn or result of an older try (abandoned with its connection, or
  // followed by a retry) changes nothing.
  attempt: number;
}

// A failed page-chosen send, listed above the composer of its chat.
export interface FailureRow {
  tag: string;
  chat: string;
  name: string;
}

export class AttachmentJobs {
  readonly failures = signal<readonly FailureRow[]>([]);
  // Attachment jobs running now (the attach button waits for them).
  readonly running = signal(0);
  private readonly jobs = new Map<string, SendJobRecord>();
  private unsubscribe: (() => void) | null = null;

  constructor(private readonly host: SendHost) {
    let connection = host.fileConnection.peek();
    let account = host.account.peek();
    effect(() => {
      const nextConnection = host.fileConnection.value;
      const nextAccount = host.account.value;
      if (nextAccount !== account) this.dropAll();
      else if (nextConnection !== connection) this.abandonQueued();
      connection = nextConnection;
      account = nextAccount;
    });
    this.attach();
  }

  // Listens for the messages that carry a job's tag once the server's events exist; safe to
  // call again.
  attach(): void {
    if (this.unsubscribe) return;
    this.unsubscribe = this.host.subscribe({
      message: (e) => {
        if (e.mine && e.message.clientTag !== "") this.echoed(e.message.clientTag);
      },
      history: (e) => {
        for (const m of e.messages) if (m.mine && m.clientTag !== "") this.echoed(m.clientTag);
      },
    });
  }

  dispose(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  get(tag: string): SendJobRecord | undefined {
    return this.jobs.get(tag);
  }

  failuresOf(chat: string): FailureRow[] {
    return this.failures.value.filter((f) => f.chat === chat);
  }

  // Queues `file` (null: the backend's picker) for `chat` with the reply draft as it is now.
  // Returns the job's tag.
  queue(chat: string, file: PreparedFile | null, replyTo: string): string {
    const job: SendJobRecord = {
      tag: newJobTag(),
      connection: this.host.fileConnection.peek(),
      account: this.host.account.peek(),
      chat,
      replyTo,
      file,
      round: false,
      queued: false,
      failed: false,
      submitted: false,
      attempt: 0,
    };
    this.jobs.set(job.tag, job);
    this.enqueue(job);
    return job.tag;
  }

  // "Повторить отправку": the same prepared file, the same tag, on the current connection.
  retry(tag: string): void {
    const job = this.jobs.get(tag);
    if (!job || !job.failed || job.queued) return;
    job.failed = false;
    job.connection = this.host.fileConnection.peek();
    this.setRow(job, false);
    this.enqueue(job);
  }

  // "Убрать": the failed job is forgotten.
  dismiss(tag: string): void {
    const job = this.jobs.get(tag);
    if (!job || job.queued) return;
    this.jobs.delete(tag);
    this.setRow(job, false);
  }

  private enqueue(job: SendJobRecord): void {
    job.queued = true;
    const attempt = ++job.attempt;
    const current = () => job.attempt === attempt && this.jobs.get(job.tag) === job;
    this.host.enqueue(job.chat, {
      run: () => this.run(job, current),
      skip: (reason) => {
        if (!current()) return;
        job.queued = false;
        if (!job.submitted) this.fail(job, reason, reason !== kProtocolTexts.signedOut);
      },
    });
  }

  private async run(job: SendJobRecord, current: () => boolean): Promise<void> {
    if (!current()) return;
    job.queued = false;
    if (job.submitted) return;
    const connection = this.host.fileConnection.peek();
    if (connection === "" || connection !== job.connection) {
      this.fail(job, kSendTexts.noConnection, true);
      return;
    }
    this.running.value++;
    let result: string;
    try {
      result = await this.send(job);
    } catch (err) {
      if (!job.submitted && current()) this.fail(job, errorText(err), true);
      return;
    } finally {
      this.running.value--;
    }
    if (current()) this.settle(job, result);
    // Its message came back before the upload answered: the job is done, but the card was drawn
    // before the upload had stored the local copy, so it asks again now that the copy is there.
    else if (job.submitted && isAttachmentResult(result)) this.host.attachmentSent(result);
  }

  private async send(job: SendJobRecord): Promise<string> {
    const host = this.host;
    const file = job.file;
    if (file === null) {
      host.beginActivity("file");
      try {
        const answer =
          job.replyTo !== "" && host.attachmentReplies()
            ? await host.call("SendAttachmentReply", job.connection, job.chat, job.replyTo, "picker", "", 0, "")
            : await host.call("SendAttachment", job.connection, job.chat);
        return sendResult(answer);
      } finally {
        host.finishActivity("file");
      }
    }
    if (file.kind === "image") {
      return sendResult(await host.call("SendChatImage", job.connection, job.chat, file.name, file.base64, job.tag, job.replyTo));
    }
    return uploadDocument((input, init) => host.fetch(input, init), {
      session: job.connection,
      chat: job.chat,
      name: file.name,
      tag: job.tag,
      replyTo: job.replyTo,
      body: file.blob,
    });
  }

  // The send result: an id is sent, "" or "canceled" end quietly, "full" needs buffer room.
  private settle(job: SendJobRecord, result: string): void {
    if (result === "full") {
      if (job.submitted) return;
      this.fail(job, kSendTexts.bufferFull, true);
      this.host.bufferNeeded();
      if (!job.round) this.host.openFilesTab();
      return;
    }
    if (result === "" || result === "canceled") {
      if (!job.submitted) this.forget(job);
      return;
    }
    this.submitted(job);
    this.host.attachmentSent(result);
  }

  private submitted(job: SendJobRecord): void {
    const first = !job.submitted;
    job.submitted = true;
    job.failed = false;
    this.forget(job);
    if (!first) return;
    if (job.replyTo !== "") this.host.dropReply(job.chat, job.replyTo);
    this.host.reloadBuffer();
  }

  // The server has the message tagged `tag`: its job is sent, whatever its upload reported.
  private echoed(tag: string): void {
    const job = this.jobs.get(tag);
    if (job) this.submitted(job);
  }

  private fail(job: SendJobRecord, text: string, tell: boolean): void {
    job.failed = true;
    if (job.file !== null) this.setRow(job, true);
    else this.jobs.delete(job.tag);
    if (tell && text !== "") this.host.notice(text);
  }

  private forget(job: SendJobRecord): void {
    this.jobs.delete(job.tag);
    this.setRow(job, false);
  }

  private setRow(job: SendJobRecord, shown: boolean): void {
    const rest = this.failures.value.filter((f) => f.tag !== job.tag);
    const next = shown && job.file !== null ? [...rest, { tag: job.tag, chat: job.chat, name: job.file.name }] : rest;
    if (next.length !== this.failures.value.length || shown) this.failures.value = next;
  }

  // A new file connection: jobs still waiting are abandoned. A prepared file keeps a row, so it
  // can be sent again on the new connection; a picker that never opened is simply dropped.
  private abandonQueued(): void {
    let lost = false;
    for (const job of [...this.jobs.values()]) {
      if (!job.queued) continue;
      job.attempt++;
      job.queued = false;
      if (job.file !== null) lost = true;
      this.fail(job, "", false);
    }
    if (lost) this.host.notice(kSendTexts.noConnection);
  }

  // Another account: nothing of the previous one is kept.
  private dropAll(): void {
    batch(() => {
      this.jobs.clear();
      this.failures.value = [];
    });
  }
}

function sendResult(answer: unknown): string {
  if (answer === undefined || answer === null) return "";
  if (typeof answer !== "string") throw "Неверный ответ на отправку файла";
  return answer;
}

// A send result naming the stored attachment (not "", "canceled" or "full").
function isAttachmentResult(result: string): boolean {
  return result !== "" && result !== "canceled" && result !== "full";
}
