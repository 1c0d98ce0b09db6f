// The history's popover and dialogs: the open message menu, the message being edited and the
// messages waiting for the deletion's confirmation.

import { signal } from "@preact/signals";

export interface OpenMenu {
  messageId: string;
  x: number;
  y: number;
}

export class HistoryUi {
  readonly menu = signal<OpenMenu | null>(null);
  readonly editing = signal<string | null>(null);
  readonly deleting = signal<readonly string[] | null>(null);
}
