// The message menu's entries for a sticker message: saving it into an own collection, and
// showing the pack it comes from (an uploaded sticker only: a link belongs to no pack).

import type { Message } from "../protocol/records";
import { isStickerLink } from "../conversation/message_parts";
import type { StickerPicker } from "./sticker_picker";

export const kStickerMenuTexts = {
  save: "Добавить стикер себе в пак",
  showPack: "Показать пак",
} as const;

interface Host {
  readonly stickers?: StickerPicker;
  readonly conversation: { readonly chat: { readonly value: string } };
}

export function stickerMenuEntries(page: Host, message: Pick<Message, "sticker" | "stickerId" | "text">, messageId: string): { label: string; run: () => void }[] {
  const picker = page.stickers;
  if (!picker || !picker.settingsOffered() || picker.session() === "") return [];
  const link = message.sticker && message.stickerId === "" && isStickerLink(message.text) ? message.text : "";
  if (message.stickerId === "" && link === "") return [];
  // An uploaded sticker is copied into a server pack and comes from one: both need packs.
  if (message.stickerId !== "" && !picker.packsOffered()) return [];
  const from = { room: page.conversation.chat.value, messageId, stickerId: message.stickerId, link };
  const out: { label: string; run: () => void }[] = [{ label: kStickerMenuTexts.save, run: () => picker.openFromMessage(from, false) }];
  if (message.stickerId !== "") out.push({ label: kStickerMenuTexts.showPack, run: () => picker.openFromMessage(from, true) });
  return out;
}
