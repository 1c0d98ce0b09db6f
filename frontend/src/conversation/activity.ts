// Typing and picking activity of direct chats: what the user sends, and what the friend does.

import { signal } from "@preact/signals";
import type { Command } from "../commands";
import { directActivity, type Activity } from "../protocol/commands";

export type PickingActivity = "photo" | "file" | "emoji";
export type OwnActivity = "typing" | PickingActivity;

// "typing" goes out again while typing continues, at most this often.
export const kTypingResendMs = 2_000;
// "typing" stops by itself this long after the last keystroke.
export const kTypingIdleMs = 4_000;
// Picking activities are repeated this often while they last.
export const kPickingResendMs = 3_000;
// A friend's activity is shown at most this long, whatever its "ttlMs".
export const kFriendActivityMaxMs = 7_000;

export const kActivityTexts: Readonly<Record<OwnActivity, string>> = {
  typing: "печатает",
  photo: "выбирает фото",
  file: "выбирает файл",
  emoji: "выбирает эмодзи",
};

function isActivity(text: string): text is OwnActivity {
  return Object.prototype.hasOwnProperty.call(kActivityTexts, text);
}

// Where activity may be sent now: the open direct chat and the connection attempt.
export interface ActivityTarget {
  chat: string;
  session: string;
}

export interface ActivityHost {
  // The open direct chat while it takes activity (writable, the server supports it, online), or null.
  target(): ActivityTarget | null;
  // The current connection attempt.
  session(): string;
  // Writes one command; rejects with the text of the failure.
  send(command: Command): Promise<void>;
}

interface Running {
  kind: OwnActivity;
  chat: string;
  session: string;
  lastSent: number;
  timer: ReturnType<typeof setTimeout> | ReturnType<typeof setInterval> | null;
}

// The user's own activity: one at a time, bound to the chat and connection where it started.
// Its commands are chained, each written after the one before settled, so they arrive in order.
export class ActivitySender {
  private current: Running | null = null;
  private chain: Promise<void> = Promise.resolve();

  constructor(private readonly host: ActivityHost) {}

  // The activity running now, if any.
  get activity(): OwnActivity | null {
    return this.current?.kind ?? null;
  }

  // The draft changed by the user's input; an empty draft stops typing.
  typed(draft: string): void {
    if (draft === "") {
      this.finish("typing");
      return;
    }
    const target = this.follow();
    if (!target) return;
    const now = Date.now();
    const running = this.current;
    if (running?.kind === "typing") {
      if (now - running.lastSent >= kTypingResendMs) {
        running.lastSent = now;
        this.emit(running.chat, running.session, "typing");
      }
      if (running.timer !== null) clearTimeout(running.timer);
      running.timer = setTimeout(() => this.finish("typing"), kTypingIdleMs);
      return;
    }
    const next = this.replace("typing", target, now);
    next.timer = setTimeout(() => this.finish("typing"), kTypingIdleMs);
  }

  // A picker opened (the file chooser, the emoji tab): its activity runs until `finish`.
  begin(kind: PickingActivity): void {
    const target = this.follow();
    if (!target || this.current?.kind === kind) return;
    const next = this.replace(kind, target, Date.now());
    next.timer = setInterval(() => {
      if (this.current !== next) return;
      if (!this.follow()) return;
      next.lastSent = Date.now();
      this.emit(next.chat, next.session, kind);
    }, kPickingResendMs);
  }

  // Ends `kind` if it is the running activity: the empty activity goes out.
  finish(kind: OwnActivity): void {
    const running = this.current;
    if (!running || running.kind !== kind) return;
    this.stop(running);
    this.emit(running.chat, running.session, "");
  }

  // The open chat or the connection may have changed: an activity of another chat stops (the
  // old chat is told when the connection is still the same); one of an older connection is
  // dropped without a word.
  contextChanged(): void {
    this.follow();
  }

  // Sign-out: the activity is forgotten, nothing more is written.
  reset(): void {
    if (this.current) this.stop(this.current);
  }

  // The target now, after stopping an activity that belongs elsewhere.
  private follow(): ActivityTarget | null {
    const target = this.host.target();
    const running = this.current;
    if (running && (!target || target.chat !== running.chat || target.session !== running.session)) {
      this.stop(running);
      if (this.host.session() === running.session) this.emit(running.chat, running.session, "");
    }
    return target;
  }

  private replace(kind: OwnActivity, target: ActivityTarget, now: number): Running {
    if (this.current) this.stop(this.current);
    const next: Running = { kind, chat: target.chat, session: target.session, lastSent: now, timer: null };
    this.current = next;
    this.emit(target.chat, target.session, kind);
    return next;
  }

  private stop(running: Running): void {
    if (running.timer !== null) {
      clearTimeout(running.timer as ReturnType<typeof setTimeout>);
      clearInterval(running.timer as ReturnType<typeof setInterval>);
    }
    running.timer = null;
    if (this.current === running) this.current = null;
  }

  private emit(chat: string, session: string, activity: Activity): void {
    const command = directActivity(chat, activity);
    this.chain = this.chain.then(async () => {
      if (this.host.session() !== session) return;
      // An activity that could not be written is simply not shown to the friend.
      await this.host.send(command).catch(() => undefined);
    });
  }
}

// The friend's activity in the open direct chat, from "directActivity" events.
export class FriendActivity {
  readonly shown = signal<{ chat: string; kind: OwnActivity } | null>(null);
  private timer: ReturnType<typeof setTimeout> | null = null;

  // One event: shown for min(ttlMs, 7 s) when it names the open chat; an unknown activity or a
  // non-positive ttl clears it.
  apply(room: string, activity: string, ttlMs: number, openChat: string): void {
    if (room === "" || room !== openChat) return;
    this.clearTimer();
    if (!isActivity(activity) || !(ttlMs > 0)) {
      this.shown.value = null;
      return;
    }
    this.shown.value = { chat: room, kind: activity };
    this.timer = setTimeout(() => {
      this.timer = null;
      this.shown.value = null;
    }, Math.min(ttlMs, kFriendActivityMaxMs));
  }

  // The open chat changed or the page signed out.
  clear(): void {
    this.clearTimer();
    this.shown.value = null;
  }

  text(chat: string): string {
    const shown = this.shown.value;
    return shown !== null && shown.chat === chat ? kActivityTexts[shown.kind] : "";
  }

  // Whether the shown activity is typing (drawn with three animated dots).
  typing(chat: string): boolean {
    const shown = this.shown.value;
    return shown !== null && shown.chat === chat && shown.kind === "typing";
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

// The friend's current activity in a direct chat as the line that replaces its presence text
// ("" when there is none).
export function friendActivityText(page: { readonly outbox: { readonly friendActivity: FriendActivity } }, chat: string): string {
  return page.outbox.friendActivity.text(chat);
}
