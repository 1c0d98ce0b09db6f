// Typing and picking activity of direct chats: what the user sends, and what the friend does.

import type { Page } from "../page";

// The friend's current activity in a direct chat as the line that replaces its presence text
// ("" when there is none).
export function friendActivityText(page: Page, chat: string): string {
  void page;
  void chat;
  return "";
}
