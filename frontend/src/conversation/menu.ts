// The message menu's entries for one message, from what the chat and the server allow.

import type { Message } from "../protocol/records";
import type { ViewSetting } from "./chat_context";
import { canDelete } from "./deletion";
import { canEdit } from "./edit_window";

export type MenuEntry =
  | { kind: "reactions"; current: string }
  | { kind: "reply"; label: "Ответить" }
  | { kind: "forward"; label: "Переслать" }
  | { kind: "select"; label: "Выделить" | "Снять выделение" }
  | { kind: "edit"; label: "Редактировать" }
  | { kind: "delete"; label: "Удалить сообщение" };

export interface MenuContext {
  setting: ViewSetting;
  selected: boolean;
  // The older file message (before the loaded pages) offers no reactions, reply or forward.
  olderFile: boolean;
  now: number;
}

// The entries in their order; an empty list means the message has no menu.
export function menuEntries(message: Message, ctx: MenuContext): MenuEntry[] {
  const s = ctx.setting;
  const out: MenuEntry[] = [];
  if (!ctx.olderFile && s.canReact) out.push({ kind: "reactions", current: message.reactions?.mine ?? "" });
  if (!ctx.olderFile && s.replies && s.writingAllowed) out.push({ kind: "reply", label: "Ответить" });
  if (!ctx.olderFile && s.forwarding && s.online) out.push({ kind: "forward", label: "Переслать" });
  if (!ctx.olderFile && s.selection) out.push({ kind: "select", label: ctx.selected ? "Снять выделение" : "Выделить" });
  if (canEdit(message, s.edit, ctx.now)) out.push({ kind: "edit", label: "Редактировать" });
  if (s.online && canDelete(message, s.delete)) out.push({ kind: "delete", label: "Удалить сообщение" });
  return out;
}
