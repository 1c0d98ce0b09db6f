// The message menu's entries for one message, from what the chat and the server allow.

import type { Message } from "../protocol/records";
import { imageDetails } from "../attachments/image_details";
import type { ViewSetting } from "./chat_context";
import { canDelete } from "./deletion";
import { canEdit } from "./edit_window";
import type { MenuImage } from "./history_ui";

export type MenuEntry =
  | { kind: "reactions"; current: string }
  | { kind: "reply"; label: "Ответить" }
  | { kind: "forward"; label: "Переслать" }
  | { kind: "select"; label: "Выделить" | "Снять выделение" }
  // `details`: the size, and the dimensions once known.
  | { kind: "saveImage"; label: "Сохранить изображение"; image: MenuImage; details: string }
  | { kind: "edit"; label: "Редактировать" }
  | { kind: "delete"; label: "Удалить сообщение" };

export interface MenuContext {
  setting: ViewSetting;
  selected: boolean;
  // The older file message (before the loaded pages) offers no reactions, reply or forward.
  olderFile: boolean;
  now: number;
  // The picture right-clicked in the message, when it can be saved.
  image?: MenuImage | null;
}

// The entries in their order; an empty list means the message has no menu.
export function menuEntries(message: Message, ctx: MenuContext): MenuEntry[] {
  const s = ctx.setting;
  const out: MenuEntry[] = [];
  if (!ctx.olderFile && s.canReact) out.push({ kind: "reactions", current: message.reactions?.mine ?? "" });
  if (!ctx.olderFile && s.replies && s.writingAllowed) out.push({ kind: "reply", label: "Ответить" });
  if (!ctx.olderFile && s.forwarding && s.online) out.push({ kind: "forward", label: "Переслать" });
  if (!ctx.olderFile && s.selection) out.push({ kind: "select", label: ctx.selected ? "Снять выделение" : "Выделить" });
  if (ctx.image) out.push({ kind: "saveImage", label: "Сохранить изображение", image: ctx.image, details: imageDetails(ctx.image) });
  if (canEdit(message, s.edit, ctx.now)) out.push({ kind: "edit", label: "Редактировать" });
  if (s.online && canDelete(message, s.delete)) out.push({ kind: "delete", label: "Удалить сообщение" });
  return out;
}
