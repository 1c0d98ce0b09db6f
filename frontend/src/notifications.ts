// One promise chain for desktop notifications, so bursts of messages reach the desktop in event
// order. A call notification is remembered before it is queued and skipped when the call stopped
// being incoming (its key left the set) by the time its turn comes.

import type { Bridge } from "./bridge";
import { available } from "./capabilities";

export interface ActivityNotice {
  title: string;
  body: string;
  // Show it only while the window is in the background.
  backgroundOnly: boolean;
}

export class NotificationChain {
  private tail: Promise<void> = Promise.resolve();
  private readonly notified = new Set<string>();

  constructor(private readonly bridge: Pick<Bridge, "call" | "has">) {}

  get available(): boolean {
    return available("desktopNotifications", (m) => this.bridge.has(m));
  }

  // A chat notification; `chatKey` is the JSON text of [account id, chat id].
  notifyChat(notice: ActivityNotice, chatKey: string): Promise<void> {
    return this.queue(() => this.call("NotifyActivity", notice.title, notice.body, notice.backgroundOnly, chatKey, ""));
  }

  // A call notification; `callKey` is the JSON text of [attempt id, call id, invite id or ""].
  notifyCall(notice: ActivityNotice, callKey: string): Promise<void> {
    this.notified.add(callKey);
    return this.queue(async () => {
      if (!this.notified.has(callKey)) return;
      await this.call("NotifyActivity", notice.title, notice.body, notice.backgroundOnly, "", callKey);
    });
  }

  // Whether `callKey` was notified and is still remembered.
  wasNotified(callKey: string): boolean {
    return this.notified.has(callKey);
  }

  // Forgets `callKey` (answered from a notification); true when it was notified.
  take(callKey: string): boolean {
    return this.notified.delete(callKey);
  }

  // The calls whose keys are not in `incoming` stopped ringing: their notifications go away.
  // Failures are silent.
  dismissExcept(incoming: ReadonlySet<string>): Promise<void> {
    const gone = [...this.notified].filter((key) => !incoming.has(key));
    if (gone.length === 0) return Promise.resolve();
    for (const key of gone) this.notified.delete(key);
    return this.queue(() => this.call("DismissCallNotifications", gone).catch(() => undefined));
  }

  private call(method: string, ...args: unknown[]): Promise<void> {
    if (!this.bridge.has(method)) return Promise.resolve();
    return this.bridge.call(method, ...args).then(() => undefined);
  }

  private queue(step: () => Promise<void>): Promise<void> {
    const result = this.tail.then(step);
    this.tail = result.catch(() => undefined);
    return result;
  }
}
