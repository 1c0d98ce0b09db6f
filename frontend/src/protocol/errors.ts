// The handling of an "error" event. The steps run in a fixed order, because some of them end
// the handling: a failed chat restore, a rejected profile save, and a removal from air each
// already told the user what happened.

import type { EventOf } from "./events";
import { removedFromVoiceText } from "./moderation";
import { kTexts } from "./texts";

// Commands whose dialogs stay in a saving state until their answer or an error.
export const kDialogCommands: ReadonlySet<string> = new Set([
  "renameChannel",
  "renameRoom",
  "createRoom",
  "setChannelAvatar",
  "setRoomIcon",
  "setMemberPermissions",
  "saveChannelRole",
  "deleteChannelRole",
  "editRoomRole",
  "setMemberBadge",
  "removeChannelMember",
]);

// What the error handling touches. The page implements the view parts; the protocol the rest.
export interface ErrorContext {
  // Fails the pending message send with that tag; the outgoing message shows "Не отправлено".
  failSend(clientTag: string, text: string): void;
  // The older-history request ends.
  endHistoryRequest(): void;
  // Opening a chat failed: the pending open-from-notification ends, a pending restore falls
  // back or is dropped. Returns whether a restore was pending.
  openFailed(): boolean;
  // The server shows the open chat apart from the voice room ("chatRoom").
  separateChat(): boolean;
  // Rejects the pending profile save of `command` with `text`; whether there was one.
  rejectProfileSave(command: string, text: string): boolean;
  // The add-friend request ends with `text`.
  endFriendRequest(text: string): void;
  // The open friend profile shows `text` as its description.
  friendProfileFailed(text: string): void;
  // The dialog waiting for `command` leaves its saving state.
  dialogSaveEnded(command: string): void;
  // Joining air stops and local voice is torn down.
  stopVoice(): void;
  // The moderation notice dialog.
  moderationNotice(title: string, description: string, at: string): void;
  // The current call's id, "" when there is none.
  callId(): string;
  hangup(callId: string): void;
  notice(text: string): void;
}

// Runs the handling of `e`, in order; returns the number of the step that ended it (7 when the
// notice was reached), which callers may log.
export function handleError(e: EventOf<"error">, ctx: ErrorContext): number {
  if (e.clientTag !== "") ctx.failSend(e.clientTag, e.text === "" ? kTexts.sendFailed : e.text);
  if (e.command === "olderHistory") ctx.endHistoryRequest();
  const openCommand = ctx.separateChat() ? "browse" : "join";
  if (e.command === openCommand && ctx.openFailed()) return 3;
  if (ctx.rejectProfileSave(e.command, e.text)) return 4;
  if (e.command === "friend") ctx.endFriendRequest(e.text);
  else if (e.command === "getFriendProfile") ctx.friendProfileFailed(kTexts.friendProfileFailed);
  else if (kDialogCommands.has(e.command)) ctx.dialogSaveEnded(e.command);
  if (e.command === "voice") {
    ctx.stopVoice();
    if (e.reason === "removed") {
      ctx.moderationNotice(e.text, removedFromVoiceText(e.roomName), e.at);
      return 6;
    }
    const call = ctx.callId();
    if (call !== "" && e.reason !== "transferred" && e.reason !== "disconnected") ctx.hangup(call);
  }
  if (e.text !== "") ctx.notice(e.text);
  return 7;
}
