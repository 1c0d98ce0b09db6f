// Who may edit a message and when: own plain text messages, for two minutes after they were sent
// (by the local clock), checked when the menu is built and again when the edit is saved.

import type { Message } from "../protocol/records";

// How long after "time" a message may still be edited.
export const kEditWindowMs = 120_000;
export const kMaxEditLength = 2000;

export const kEditTooLate = "Сообщение можно редактировать только в течение двух минут после отправки";
export const kEditUnavailable = "Сообщение недоступно для редактирования";
export const kEditBadLength = "Сообщение должно содержать от 1 до 2000 символов";

// The kind of the open chat: room chats of calls are not editable.
export type ChatKind = "direct" | "channel" | "call";

// What the open chat and the server allow.
export interface EditSetting {
  chatKind: ChatKind;
  writingAllowed: boolean;
  // The server's "messageEditing" flag.
  editingSupported: boolean;
}

export type EditMessage = Pick<Message, "mine" | "time" | "sticker" | "stickerId" | "attachment" | "poll" | "forwardedFrom">;

// Whether the message is an own plain text message in a chat where editing is offered, leaving
// the time aside.
function editableKind(message: EditMessage, setting: EditSetting): boolean {
  return (
    message.mine &&
    !message.sticker &&
    message.stickerId === "" &&
    message.attachment === null &&
    message.poll === null &&
    message.forwardedFrom === undefined &&
    (setting.chatKind === "direct" || setting.chatKind === "channel") &&
    setting.writingAllowed &&
    setting.editingSupported
  );
}

// Whether less than the edit window has passed from the message's "time" to `now` (ms since the
// epoch); an unparsable time never is.
export function withinEditWindow(time: string, now: number): boolean {
  const sent = Date.parse(time);
  return Number.isFinite(sent) && now - sent < kEditWindowMs;
}

// Whether "Редактировать" is offered for the message at `now`.
export function canEdit(message: EditMessage, setting: EditSetting, now: number): boolean {
  return editableKind(message, setting) && withinEditWindow(message.time, now);
}

// The reason saving `text` as the message's new text is refused at `now`, or null when it may be
// sent; the window is checked first because it is the one that changes while the dialog is open.
export function editSaveError(message: EditMessage, text: string, setting: EditSetting, now: number): string | null {
  if (!withinEditWindow(message.time, now)) return kEditTooLate;
  if (!editableKind(message, setting)) return kEditUnavailable;
  const length = text.trim().length;
  if (length < 1 || length > kMaxEditLength) return kEditBadLength;
  return null;
}
