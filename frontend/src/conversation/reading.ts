// When the page tells the server that the open chat was read, and when an incoming message
// counts as unread.

export interface ReadingConditions {
  online: boolean;
  keepMessagesUnread: boolean;
  away: boolean;
  // The open chat's unread count.
  unread: number;
  // The page is visible and focused and no dialog is open.
  attentive: boolean;
  // The history is within 60 pixels of its end.
  atEnd: boolean;
  keepingNotificationPosition: boolean;
  // A direct chat, or a chat whose server unread count is an integer.
  serverTracked: boolean;
  // The newest message of the list ("" when empty).
  newestId: string;
}

// "read": send "read" for the newest message; "drop": the unread mark goes locally (the server
// does not track this chat); "none": nothing.
export type ReadingDecision = "read" | "drop" | "none";

export function readingDecision(c: ReadingConditions): ReadingDecision {
  const seen =
    c.online && !c.keepMessagesUnread && !c.away && c.unread > 0 && c.attentive && c.atEnd && !c.keepingNotificationPosition && c.newestId !== "";
  if (!seen) return "none";
  return c.serverTracked ? "read" : "drop";
}

// An incoming message counts as unread when messages are kept unread, the user is not reading
// that chat at its end, or is away.
export function countsAsUnread(c: { keepMessagesUnread: boolean; readingAtEnd: boolean; away: boolean }): boolean {
  return c.keepMessagesUnread || !c.readingAtEnd || c.away;
}
