// The history's popover and dialogs: the open message menu, the message being edited and the
// messages waiting for the deletion's confirmation.

import { signal } from "@preact/signals";

// The picture of an attachment preview the menu was opened on.
export interface MenuImage {
  // The attachment's file id.
  id: string;
  name: string;
  size: number;
  // 0 while the picture has not loaded.
  width: number;
  height: number;
}

export interface OpenMenu {
  messageId: string;
  x: number;
  y: number;
  // Opened by a right click on a picture that can be saved.
  image?: MenuImage;
}

export class HistoryUi {
  readonly menu = signal<OpenMenu | null>(null);
  readonly editing = signal<string | null>(null);
  readonly deleting = signal<readonly string[] | null>(null);
}
