// Request and reply matching for edits, forwards and alias changes: the command carries a fresh
// client tag and the reply event carries it back in "request". Only the pending request with
// that tag is resolved; 10 seconds without a reply fail it, and a late reply is then ignored.

import { errorText } from "./acks";
import type { ForwardTarget } from "./commands";
import { kTexts } from "./texts";

export const kRequestTimeoutMs = 10_000;

// ok false carries the text to show; requests never reject.
export interface RequestOutcome {
  ok: boolean;
  error: string;
}

interface PendingRequest {
  timer: ReturnType<typeof setTimeout>;
  settle: (outcome: RequestOutcome) => void;
}

export class PendingRequests {
  private readonly pending = new Map<string, PendingRequest>();

  constructor(private readonly timeoutMs = kRequestTimeoutMs) {}

  // Waits for the reply to the command tagged `tag` whose write is `writing`. A second request
  // under a tag still pending replaces nothing: it waits for the same reply.
  begin(tag: string, writing: Promise<unknown>): Promise<RequestOutcome> {
    const result = new Promise<RequestOutcome>((resolve) => {
      const earlier = this.pending.get(tag);
      const settle = (outcome: RequestOutcome) => {
        earlier?.settle(outcome);
        resolve(outcome);
      };
      if (earlier) clearTimeout(earlier.timer);
      const timer = setTimeout(() => this.settle(tag, { ok: false, error: kTexts.noReply }), this.timeoutMs);
      this.pending.set(tag, { timer, settle });
    });
    const entry = this.pending.get(tag);
    writing.catch((err: unknown) => {
      if (this.pending.get(tag) === entry) this.settle(tag, { ok: false, error: errorText(err) });
    });
    return result;
  }

  // The reply carrying `tag` in "request", with its "error" text (empty: success). Returns
  // whether it resolved a pending request.
  reply(tag: string, error: string): boolean {
    return this.settle(tag, error === "" ? { ok: true, error: "" } : { ok: false, error });
  }

  // Resolves every pending request with the failure `error` (going offline, signing out).
  failAll(error: string): void {
    for (const tag of [...this.pending.keys()]) this.settle(tag, { ok: false, error });
  }

  isPending(tag: string): boolean {
    return this.pending.has(tag);
  }

  private settle(tag: string, outcome: RequestOutcome): boolean {
    const entry = this.pending.get(tag);
    if (!entry) return false;
    clearTimeout(entry.timer);
    this.pending.delete(tag);
    entry.settle(outcome);
    return true;
  }
}

// The client tags of one open forward dialog: a retry to the same target (e.g. after a
// timeout) reuses the tag of its first try, so the server sees the same request again.
export class ForwardTags {
  private readonly tags = new Map<string, string>();

  constructor(private readonly makeTag: () => string) {}

  tagFor(target: ForwardTarget): string {
    const key = "friend" in target ? `friend:${target.friend}` : `room:${target.room}`;
    let tag = this.tags.get(key);
    if (tag === undefined) {
      tag = this.makeTag();
      this.tags.set(key, tag);
    }
    return tag;
  }
}
