// The dialogs the page opens one at a time: the sign-in steps, the PIN, sign-out, and the
// channel edits and actions.

import type { AccountEntry, EmailStep, PinMode } from "./account_entry";

export type Dialog =
  | { kind: "email"; step: EmailStep; email?: string }
  | { kind: "browser-login" }
  | { kind: "pin"; mode: PinMode; account: AccountEntry }
  | { kind: "logout" }
  // `saving`: the command went out and the dialog waits for its "channelEdited" (or an error).
  | { kind: "channel-edit"; mode: "renameChannel" | "createRoom" | "renameRoom" | "setRoomIcon"; target: string; name: string; icon?: string; saving?: boolean }
  | { kind: "channel-action"; action: "deleteChannel" | "leaveChannel" | "deleteRoom"; target: string };
