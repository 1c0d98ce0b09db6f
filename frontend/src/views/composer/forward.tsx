// The forward dialog: targets, search and the send through the outbox.

import type { Page } from "../../page";

// Opens the dialog for messages of the open chat, in display order.
export function openForward(page: Page, messageIds: readonly string[]): void {
  void page;
  void messageIds;
}

export function ForwardDialog({ page }: { page: Page }) {
  void page;
  return null;
}
