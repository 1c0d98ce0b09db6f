// The friend's activity in place of the direct chat's presence line; typing gets three
// animated dots.

import { friendActivityText } from "../activity";
import type { ConversationViewHost } from "../views/view_host";
import "./composer.css";

export function FriendActivityLine({ page, chat }: { page: ConversationViewHost; chat: string }) {
  const text = friendActivityText(page, chat);
  if (text === "") return null;
  return (
    <span class="friend-activity">
      {text}
      {page.outbox.friendActivity.typing(chat) && (
        <span class="typing-dots" aria-hidden="true">
          <span />
          <span />
          <span />
        </span>
      )}
    </span>
  );
}
