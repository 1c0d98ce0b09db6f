// Video notes on their way: each is a job of the page's one send queue, shown at once as a
// pending round entry of its chat ("В очереди", "Подготовка видео…" with the conversion's
// progress, "Отправка…" with the upload's percent, "Отправлено"), uploaded with the page upload
// under the note's name. A failure keeps the prepared file for "Повторить отправку".

import { effect, signal, type ReadonlySignal } from "@preact/signals";
import { kVideoNoteName } from "../attachments/files";
import type { SendHost } from "../attachments/send/host";
import { newJobTag } from "../attachments/send/tag";
import { kSendTexts } from "../attachments/send/texts";
import { uploadDocument } from "../attachments/send/upload";
import { transferPercent, type Transfer } from "../attachments/transfer_label";
import { errorText } from "../protocol/acks";
import type { NoteTake } from "./note_recorder";

export type NoteState = "queued" | "converting" | "uploading" | "sent" | "failed";

export interface PendingNote {
  tag: string;
  chat: string;
  state: NoteState;
  // Percent of the conversion or the upload.
  progress: number;
  // What is shown in the round preview: the take, or the MP4 once prepared.
  preview: Blob;
}

export type NoteSendHost = Pick<
  SendHost,
  "fileConnection" | "account" | "enqueue" | "dropReply" | "reloadBuffer" | "attachmentSent" | "bufferNeeded" | "notice" | "fetch" | "subscribe"
>;

interface NoteJob {
  tag: string;
  chat: string;
  replyTo: string;
  connection: string;
  take: NoteTake;
  prepared: Blob | null;
  attempt: number;
  echoed: boolean;
}

export class NoteSender {
  readonly pending = signal<readonly PendingNote[]>([]);
  private readonly jobs = new Map<string, NoteJob>();
  private unsubscribe: (() => void) | null = null;

  constructor(
    private readonly host: NoteSendHost,
    private readonly convert: (take: Blob, progress: (fraction: number) => void) => Promise<Blob>,
    private readonly upload: ReadonlySignal<Transfer | null>,
  ) {
    let connection = host.fileConnection.peek();
    let account = host.account.peek();
    effect(() => {
      const nextConnection = host.fileConnection.value;
      const nextAccount = host.account.value;
      if (nextAccount !== account) this.dropAll();
      else if (nextConnection !== connection) this.connectionEnded();
      connection = nextConnection;
      account = nextAccount;
    });
    // The upload's percent of the note being sent.
    effect(() => {
      const t = this.upload.value;
      if (!t || t.id !== "") return;
      for (const p of this.pending.peek()) {
        if (p.state === "uploading" && (t.clientTag === p.tag || (t.clientTag === "" && t.name === kVideoNoteName))) this.set(p.tag, { progress: transferPercent(t) });
      }
    });
    this.attach();
  }

  // Listens for the notes' own messages once the server's events exist.
  attach(): void {
    if (this.unsubscribe) return;
    this.unsubscribe = this.host.subscribe({
      message: (e) => e.mine && this.echoed(e.message.clientTag),
      history: (e) => e.messages.forEach((m) => m.mine && this.echoed(m.clientTag)),
    });
  }

  // A note is being prepared or uploaded.
  sending(): boolean {
    return this.pending.peek().some((p) => p.state === "converting" || p.state === "uploading");
  }

  of(chat: string): PendingNote[] {
    return this.pending.value.filter((p) => p.chat === chat);
  }

  // Queues a recorded take for `chat`; the reply draft goes with it and is consumed now.
  queue(chat: string, take: NoteTake, replyTo: string): string {
    const job: NoteJob = { tag: newJobTag(), chat, replyTo, connection: this.host.fileConnection.peek(), take, prepared: take.convert ? null : take.blob, attempt: 0, echoed: false };
    this.jobs.set(job.tag, job);
    this.pending.value = [...this.pending.peek(), { tag: job.tag, chat, state: "queued", progress: 0, preview: take.blob }];
    if (replyTo !== "") this.host.dropReply(chat, replyTo);
    this.enqueue(job);
    return job.tag;
  }

  // "Повторить отправку": the same prepared file, on the current connection.
  retry(tag: string): void {
    const job = this.jobs.get(tag);
    if (!job || this.stateOf(tag) !== "failed") return;
    job.connection = this.host.fileConnection.peek();
    this.set(tag, { state: "queued", progress: 0 });
    this.enqueue(job);
  }

  // "Удалить": the failed note is forgotten.
  remove(tag: string): void {
    if (this.stateOf(tag) !== "failed") return;
    this.forget(tag);
  }

  private enqueue(job: NoteJob): void {
    const attempt = ++job.attempt;
    const current = () => this.jobs.get(job.tag) === job && job.attempt === attempt;
    this.host.enqueue(job.chat, {
      run: () => this.run(job, current),
      skip: (reason) => {
        if (current()) this.fail(job, reason);
      },
    });
  }

  private async run(job: NoteJob, current: () => boolean): Promise<void> {
    if (!current()) return;
    if (job.prepared === null) {
      this.set(job.tag, { state: "converting", progress: 0 });
      try {
        job.prepared = await this.convert(job.take.blob, (f) => current() && this.set(job.tag, { progress: Math.max(0, Math.min(100, Math.floor(f * 100))) }));
      } catch (err) {
        if (current()) this.fail(job, errorText(err));
        return;
      }
      if (!current()) return;
    }
    const connection = this.host.fileConnection.peek();
    if (connection === "" || connection !== job.connection) return this.fail(job, kSendTexts.noConnection);
    this.set(job.tag, { state: "uploading", progress: 0, preview: job.prepared });
    let result: string;
    try {
      result = await uploadDocument((input, init) => this.host.fetch(input, init), {
        session: connection,
        chat: job.chat,
        name: kVideoNoteName,
        tag: job.tag,
        replyTo: job.replyTo,
        body: job.prepared,
      });
    } catch (err) {
      if (!current()) return;
      // Its message came: it was sent, whatever the upload reported.
      if (job.echoed) this.forget(job.tag);
      else this.fail(job, errorText(err));
      return;
    }
    if (!current()) return;
    if (result === "" || result === "canceled") return this.forget(job.tag);
    if (result === "full") {
      this.host.bufferNeeded();
      return this.fail(job, kSendTexts.bufferFull);
    }
    this.host.reloadBuffer();
    this.host.attachmentSent(result);
    // Its message came already: the history shows it, the pending entry goes.
    if (job.echoed) this.forget(job.tag);
    else this.set(job.tag, { state: "sent", progress: 100 });
  }

  private echoed(tag: string): void {
    const job = tag !== "" ? this.jobs.get(tag) : undefined;
    if (!job) return;
    job.echoed = true;
    const state = this.stateOf(tag);
    if (state === "sent" || state === "failed") this.forget(tag);
  }

  private fail(job: NoteJob, text: string): void {
    this.set(job.tag, { state: "failed", progress: 0 });
    if (text !== "") this.host.notice(text);
  }

  private stateOf(tag: string): NoteState | undefined {
    return this.pending.peek().find((p) => p.tag === tag)?.state;
  }

  private set(tag: string, change: Partial<PendingNote>): void {
    this.pending.value = this.pending.peek().map((p) => (p.tag === tag ? { ...p, ...change } : p));
  }

  private forget(tag: string): void {
    this.jobs.delete(tag);
    this.pending.value = this.pending.peek().filter((p) => p.tag !== tag);
  }

  // Notes still waiting lost their connection; they can be sent again on the new one.
  private connectionEnded(): void {
    for (const p of this.pending.peek()) {
      const job = this.jobs.get(p.tag);
      if (!job || (p.state !== "queued" && p.state !== "converting")) continue;
      job.attempt++;
      this.set(p.tag, { state: "failed", progress: 0 });
    }
  }

  private dropAll(): void {
    this.jobs.clear();
    this.pending.value = [];
  }
}
