// Delivery acknowledgement of messages by client tag. A send is done only when both the write to
// the backend succeeded and the server echoed an own message carrying the tag; an "error" with
// the tag, a failed write, going offline or 10 seconds without both fail it.

import { kTexts } from "./texts";

export const kAckTimeoutMs = 10_000;

// The text of a rejection from the bridge or the command path.
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

interface PendingAck {
  written: boolean;
  echoed: boolean;
  done: Promise<void>;
  timer: ReturnType<typeof setTimeout>;
  resolve: () => void;
  reject: (text: string) => void;
}

export class MessageAcks {
  private readonly pending = new Map<string, PendingAck>();

  constructor(private readonly timeoutMs = kAckTimeoutMs) {}

  // Tracks the send of the message tagged `tag` whose write is `writing`. Resolves when done;
  // rejects with the text to show. A retry under a tag that is still pending joins that send.
  track(tag: string, writing: Promise<unknown>): Promise<void> {
    let entry = this.pending.get(tag);
    if (!entry) {
      let resolve!: () => void;
      let reject!: (text: string) => void;
      const done = new Promise<void>((res, rej) => {
        resolve = res;
        reject = rej;
      });
      const timer = setTimeout(() => this.fail(tag, kTexts.notConfirmed), this.timeoutMs);
      entry = { written: false, echoed: false, done, timer, resolve, reject };
      this.pending.set(tag, entry);
    }
    const tracked = entry;
    writing.then(
      () => {
        if (this.pending.get(tag) !== tracked) return;
        tracked.written = true;
        this.settleIfDone(tag, tracked);
      },
      (err: unknown) => {
        if (this.pending.get(tag) === tracked) this.fail(tag, errorText(err));
      },
    );
    return tracked.done;
  }

  // An own message with `tag` arrived ("message" or "history"). Returns whether it was pending.
  confirm(tag: string): boolean {
    const entry = this.pending.get(tag);
    if (!entry) return false;
    entry.echoed = true;
    this.settleIfDone(tag, entry);
    return true;
  }

  // Fails the pending send with `text` (empty: the generic failure). Returns whether one was pending.
  fail(tag: string, text: string): boolean {
    const entry = this.pending.get(tag);
    if (!entry) return false;
    this.drop(tag, entry);
    entry.reject(text === "" ? kTexts.sendFailed : text);
    return true;
  }

  // Fails every pending send with `text` (going offline, signing out).
  failAll(text: string): void {
    for (const tag of [...this.pending.keys()]) this.fail(tag, text);
  }

  isPending(tag: string): boolean {
    return this.pending.has(tag);
  }

  get size(): number {
    return this.pending.size;
  }

  private settleIfDone(tag: string, entry: PendingAck): void {
    if (!entry.written || !entry.echoed) return;
    this.drop(tag, entry);
    entry.resolve();
  }

  private drop(tag: string, entry: PendingAck): void {
    clearTimeout(entry.timer);
    this.pending.delete(tag);
  }
}
