// Deleting messages: who may delete which message, the confirmation's texts, and the run that
// sends one "deleteChatMessage" at a time in display order.

import { deleteChatMessage, type Command } from "../protocol/commands";
import type { Message } from "../protocol/records";

export const kDeleteNotAllowed = "Недостаточно прав для удаления сообщения";

// What the open chat and the server allow (own deletion covers calls, direct chats and channels).
export interface DeleteSetting {
  // The server's "ownMessageDeletion" flag.
  ownDeletion: boolean;
  // The server's "channelChatModeration" flag.
  chatModeration: boolean;
  // The account holds the "deleteChatMessages" permission in this chat.
  deletePermission: boolean;
}

export type DeleteMessage = Pick<Message, "id" | "mine">;

// Whether the message may be deleted: own messages where own deletion is supported, any message
// for a moderator on servers with chat moderation.
export function canDelete(message: DeleteMessage, setting: DeleteSetting): boolean {
  if (message.mine && setting.ownDeletion) return true;
  return setting.chatModeration && setting.deletePermission;
}

// The texts and choices of the confirmation for the chosen messages.
export interface DeleteConfirmation {
  title: string;
  // "У кого удалить?" when every message is one's own, else the warning that all are affected.
  question: string;
  // Whether "Удалить у себя" is offered next to "Удалить у всех" (else only "Удалить").
  selfOnlyOffered: boolean;
}

export function deleteConfirmation(chosen: readonly DeleteMessage[]): DeleteConfirmation {
  const title = chosen.length === 1 ? "Удалить сообщение?" : `Удалить выбранные сообщения (${chosen.length})?`;
  const allOwn = chosen.length > 0 && chosen.every((m) => m.mine);
  return allOwn
    ? { title, question: "У кого удалить?", selfOnlyOffered: true }
    : { title, question: "Удаление затронет всех участников чата.", selfOnlyOffered: false };
}

// The ids of `chosen` in the order of `list` (the display order), ignoring ids not in the list.
export function inDisplayOrder(list: readonly DeleteMessage[], chosen: ReadonlySet<string>): string[] {
  return list.filter((m) => chosen.has(m.id)).map((m) => m.id);
}

// What the run needs from the page: the current list and setting (read again before each
// message), whether the chat and connection are still those the run began in, and the send path.
export interface DeleteRun {
  room: string;
  selfOnly: boolean;
  message: (id: string) => DeleteMessage | undefined;
  setting: () => DeleteSetting;
  current: () => boolean;
  send: (command: Command) => Promise<void>;
}

// How a run ended: how many commands were sent, and the failure text (empty when none). A run
// that stopped because the chat or connection changed has `stopped` set and no error.
export interface DeleteOutcome {
  sent: number;
  stopped: boolean;
  error: string;
}

// Deletes `ids` (in display order) one command at a time; each waits for the previous send.
export async function runDeletion(ids: readonly string[], run: DeleteRun): Promise<DeleteOutcome> {
  let sent = 0;
  for (const id of ids) {
    if (!run.current()) return { sent, stopped: true, error: "" };
    const message = run.message(id);
    // Deleting for oneself needs only the own-deletion rule; a message gone from the list or no
    // longer deletable fails the run.
    const allowed =
      message !== undefined &&
      (run.selfOnly ? message.mine && run.setting().ownDeletion : canDelete(message, run.setting()));
    if (!allowed) return { sent, stopped: false, error: kDeleteNotAllowed };
    try {
      await run.send(deleteChatMessage(run.room, id, run.selfOnly));
    } catch (err) {
      return { sent, stopped: false, error: err instanceof Error ? err.message : String(err) };
    }
    sent++;
  }
  return { sent, stopped: false, error: "" };
}
