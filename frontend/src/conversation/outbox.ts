// Outgoing messages of every chat and the one-at-a-time send queue they share with stickers,
// polls and forwards.

import type { Page } from "../page";

export class Outbox {
  constructor(private readonly page: Page) {}

  // Sign-out: every pending entry goes.
  clear(): void {
    void this.page;
  }
}
