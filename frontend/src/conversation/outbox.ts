// Outgoing messages of every chat and the one-at-a-time send queue they share with stickers,
// polls and forwards.

import { batch, effect, signal, untracked } from "@preact/signals";
import { kOfflineText } from "../commands";
import type { OutboxHost } from "./host";
import { errorText } from "../protocol/acks";
import { hasFlag } from "../protocol/flags";
import { newClientTag, type ForwardTarget, type PollDraft, type StickerChoice } from "../protocol/commands";
import type { Protocol, RequestOutcome } from "../protocol/protocol";
import { kTexts as kProtocolTexts } from "../protocol/texts";
import { ActivitySender, FriendActivity, type ActivityTarget } from "./activity";
import { writingAllowed, type ChatSource } from "./chat_context";
import { SendQueue, type SendJob, type SendJobKind } from "./send_queue";

export const kOutboxTexts = {
  queued: "В очереди",
  sending: "Отправка…",
  notSent: "Не отправлено",
  retry: "Повторить отправку",
  remove: "Удалить",
  unavailable: "Отправка в этот чат недоступна",
} as const;

export type EntryStatus = "queued" | "sending" | "failed";

// One outgoing text message until the server has it.
export interface PendingEntry {
  tag: string;
  chat: string;
  // The replied message id ("" for none).
  replyTo: string;
  text: string;
  // When it was written (ms since the epoch, local clock).
  time: number;
  status: EntryStatus;
  // Why it failed ("" unless failed).
  error: string;
  // Upload progress 0..1 of an attachment entry; null for text.
  progress: number | null;
  // A video note (drawn round).
  round: boolean;
}

// The status line of an entry.
export function statusText(entry: PendingEntry): string {
  switch (entry.status) {
    case "queued":
      return kOutboxTexts.queued;
    case "sending":
      return kOutboxTexts.sending;
    default:
      return kOutboxTexts.notSent;
  }
}

// The messages the forward dialog was opened for; `opened` tells one opening from the next.
export interface ForwardRequest {
  chat: string;
  messageIds: readonly string[];
  opened: number;
}

// The chat, connection and account a job was started for.
interface Origin {
  chat: string;
  session: string;
  account: string;
}

type OriginJob = SendJob & { origin: Origin; checkWriting: boolean };

export class Outbox {
  // Client tag → entry, in creation order (a retry keeps the place).
  readonly entries = signal<ReadonlyMap<string, PendingEntry>>(new Map());
  // The forward dialog's messages, or null while it is closed.
  readonly forwarding = signal<ForwardRequest | null>(null);
  // The emoji picker of the composer is open.
  readonly emojiOpen = signal(false);
  readonly activity: ActivitySender;
  readonly friendActivity = new FriendActivity();
  readonly queue: SendQueue;
  private attached: Protocol | null = null;
  private unsubscribe: (() => void) | null = null;
  // Entry tag → the number of its current try, so a late result of an older try changes nothing.
  private readonly tries = new Map<string, number>();

  constructor(private readonly host: OutboxHost) {
    this.queue = new SendQueue((job) => this.check(job as OriginJob));
    this.activity = new ActivitySender({
      target: () => this.activityTarget(),
      session: () => this.session(),
      send: (command) => this.host.protocol?.send(command) ?? Promise.reject(kOfflineText),
    });
    // Going offline fails every entry still waiting; the connection's end stops the activity.
    effect(() => {
      const online = host.state.online.value;
      this.attach();
      if (!online) this.failAll(kOfflineText);
    });
    let openChat = host.state.chat.value;
    effect(() => {
      const chat = host.state.chat.value;
      void host.state.directChats.value;
      void host.state.online.value;
      if (chat !== openChat) {
        openChat = chat;
        this.friendActivity.clear();
        this.emojiOpen.value = false;
      }
      this.activity.contextChanged();
    });
    // The emoji tab of the picker is a picking activity while it is open.
    effect(() => {
      const open = this.emojiOpen.value;
      untracked(() => (open ? this.activity.begin("emoji") : this.activity.finish("emoji")));
    });
  }

  // Subscribes to the protocol's events once it exists; safe to call again.
  attach(): void {
    const protocol = this.host.protocol;
    if (!protocol || protocol === this.attached) return;
    this.unsubscribe?.();
    this.attached = protocol;
    this.unsubscribe = protocol.subscribe({
      message: (e) => {
        if (e.mine && e.message.clientTag !== "") this.echoed(e.message.clientTag);
      },
      history: (e) => {
        for (const m of e.messages) if (m.mine && m.clientTag !== "") this.echoed(m.clientTag);
      },
      directActivity: (e, local) => {
        if (!local) this.friendActivity.apply(e.room, e.activity, e.ttlMs, this.host.state.chat.value);
      },
    });
  }

  // The entries of `chat` in creation order.
  forChat(chat: string): PendingEntry[] {
    return [...this.entries.value.values()].filter((e) => e.chat === chat);
  }

  // The reply draft's message id when it belongs to `chat`, dropping the draft: the next send
  // to that chat carries it. "" when there is none.
  takeReply(chat: string): string {
    const draft = this.host.conversation.replyDraft.value;
    if (!draft || draft.chat !== chat) return "";
    this.host.conversation.replyDraft.value = null;
    return draft.messageId;
  }

  // A text message: a pending entry at once, sent when its turn in the queue comes. Returns its
  // client tag ("" without a chat: nothing is queued).
  sendText(chat: string, text: string, replyTo = ""): string {
    if (chat === "") return "";
    const tag = newClientTag();
    const entry: PendingEntry = { tag, chat, replyTo, text, time: Date.now(), status: "queued", error: "", progress: null, round: false };
    this.setEntry(entry);
    this.queueText(tag);
    return tag;
  }

  // "Повторить отправку": the failed entry is queued again under the same tag.
  retry(tag: string): void {
    const entry = this.entries.value.get(tag);
    if (!entry || entry.status !== "failed") return;
    this.setEntry({ ...entry, status: "queued", error: "" });
    this.queueText(tag);
  }

  // "Удалить": the entry goes; a try still running for it changes nothing afterwards.
  remove(tag: string): void {
    if (!this.entries.value.has(tag)) return;
    const next = new Map(this.entries.value);
    next.delete(tag);
    this.entries.value = next;
    this.tries.delete(tag);
  }

  // A sticker through the queue; a failure becomes a notice.
  sendSticker(chat: string, sticker: StickerChoice, replyTo = ""): void {
    this.queueQuiet("sticker", chat, (p) => p.sendSticker(chat, sticker, { replyTo }).done);
  }

  // A poll through the queue; a failure becomes a notice.
  sendPoll(chat: string, draft: PollDraft, replyTo = ""): void {
    this.queueQuiet("poll", chat, (p) => p.createPoll(chat, draft, { replyTo }).done);
  }

  // Forwards messages of `chat` (in display order) through the queue, so the forward stays in
  // order with other sends. `clientTag` comes from the dialog, so a retry is the same request.
  forward(chat: string, messageIds: readonly string[], target: ForwardTarget, clientTag: string): Promise<RequestOutcome> {
    return new Promise<RequestOutcome>((resolve) => {
      let settled = false;
      const settle = (outcome: RequestOutcome) => {
        if (settled) return;
        settled = true;
        resolve(outcome);
      };
      this.enqueue(
        "forward",
        chat,
        {
          run: async () => {
            const protocol = this.host.protocol;
            if (!protocol) return settle({ ok: false, error: kOfflineText });
            settle(await protocol.forward(chat, messageIds, target, clientTag));
          },
          skip: (reason) => settle({ ok: false, error: reason }),
        },
        // The source chat need not be writable; the dialog checked the target.
        false,
      );
    });
  }

  // Sign-out: every pending entry goes and waiting jobs are abandoned.
  clear(): void {
    batch(() => {
      this.queue.clear(kProtocolTexts.signedOut);
      this.entries.value = new Map();
      this.tries.clear();
      this.forwarding.value = null;
      this.emojiOpen.value = false;
      this.activity.reset();
      this.friendActivity.clear();
    });
  }

  private queueText(tag: string): void {
    const entry = this.entries.value.get(tag);
    if (!entry) return;
    const attempt = (this.tries.get(tag) ?? 0) + 1;
    this.tries.set(tag, attempt);
    const current = () => this.tries.get(tag) === attempt && this.entries.value.has(tag);
    this.enqueue("text", entry.chat, {
      run: async () => {
        const protocol = this.host.protocol;
        const now = this.entries.value.get(tag);
        if (!current() || !now || !protocol) return;
        this.update(tag, { status: "sending" });
        const send = protocol.sendMessage(now.chat, now.text, { replyTo: now.replyTo, clientTag: tag });
        try {
          await send.done;
          if (current()) this.remove(tag);
        } catch (err) {
          if (current()) this.update(tag, { status: "failed", error: errorText(err) });
        }
      },
      skip: (reason) => {
        if (current()) this.update(tag, { status: "failed", error: reason });
      },
    });
  }

  private queueQuiet(kind: SendJobKind, chat: string, send: (protocol: Protocol) => Promise<void>): void {
    this.enqueue(kind, chat, {
      run: async () => {
        const protocol = this.host.protocol;
        if (!protocol) throw kOfflineText;
        await send(protocol).catch((err: unknown) => this.host.notice.show(errorText(err)));
      },
      skip: (reason) => {
        if (reason !== kProtocolTexts.signedOut) this.host.notice.show(reason);
      },
    });
  }

  // Queues one job for `chat` (attachments join here): when its turn comes it runs only on the
  // same connection and account, and, with `checkWriting`, while the chat is still writable;
  // otherwise `skip` gets the reason.
  enqueue(kind: SendJobKind, chat: string, parts: Pick<SendJob, "run" | "skip">, checkWriting = true): void {
    this.attach();
    const job: OriginJob = { kind, origin: { chat, session: this.session(), account: this.host.state.subject.value }, checkWriting, ...parts };
    this.queue.add(job);
  }

  // Whether a job may run now: the same connection and account, and its chat still writable.
  private check(job: OriginJob): string {
    const state = this.host.state;
    if (state.subject.value !== job.origin.account) return kProtocolTexts.signedOut;
    if (!state.online.value || this.session() !== job.origin.session) return kOfflineText;
    if (job.checkWriting && !writingAllowed(this.source(job.origin.chat), Date.now())) return kOutboxTexts.unavailable;
    return "";
  }

  private source(chat: string): ChatSource {
    const state = this.host.state;
    return {
      chat,
      online: state.online.value,
      flags: state.flags.value,
      channels: state.channels.value,
      directChats: state.directChats.value,
      callId: state.call.value?.id ?? "",
    };
  }

  private activityTarget(): ActivityTarget | null {
    const state = this.host.state;
    const chat = state.chat.value;
    if (!state.online.value || chat === "" || !hasFlag(state.flags.value, "directActivity")) return null;
    const direct = state.directChats.value.find((d) => d.id === chat);
    if (!direct || !direct.canWrite) return null;
    return { chat, session: this.session() };
  }

  private session(): string {
    return this.host.session?.id ?? "";
  }

  // The server has the message tagged `tag`: its entry is done, whatever its try reported.
  private echoed(tag: string): void {
    if (this.entries.value.has(tag)) this.remove(tag);
  }

  // Every entry not yet done fails with `text`; jobs still waiting fail when their turn comes.
  private failAll(text: string): void {
    let changed = false;
    const next = new Map<string, PendingEntry>();
    for (const [tag, entry] of this.entries.value) {
      if (entry.status === "failed") next.set(tag, entry);
      else {
        changed = true;
        // The running try's late result must not bring the entry back.
        this.tries.set(tag, (this.tries.get(tag) ?? 0) + 1);
        next.set(tag, { ...entry, status: "failed", error: text });
      }
    }
    if (changed) this.entries.value = next;
  }

  private setEntry(entry: PendingEntry): void {
    const next = new Map(this.entries.value);
    next.set(entry.tag, entry);
    this.entries.value = next;
  }

  private update(tag: string, change: Partial<PendingEntry>): void {
    const entry = this.entries.value.get(tag);
    if (entry) this.setEntry({ ...entry, ...change });
  }
}
