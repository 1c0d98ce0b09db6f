// The open chat's outgoing messages, drawn after the history in creation order.

import type { Page } from "../../page";

export function PendingEntries({ page, chat }: { page: Page; chat: string }) {
  void page;
  void chat;
  return null;
}
