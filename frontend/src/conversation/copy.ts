// The text "Копировать" writes for the selected messages.

import type { Message } from "../protocol/records";
import { attachmentName, isVideoNoteName } from "./message_parts";
import { displayedText } from "./signin_notice";

// Shown when the clipboard refuses the copied messages.
export const kCopyFailed = "Не удалось скопировать сообщения";

// One message's content as copied: "[Стикер]", "Кружочек", the file name, or the shown text.
export function copiedContent(message: Message): string {
  if (message.sticker || message.stickerId !== "") return "[Стикер]";
  if (message.attachment !== null) {
    const name = attachmentName(message);
    return isVideoNoteName(name) ? "Кружочек" : name;
  }
  return displayedText(message);
}

// One line per selected message in display order; with several messages each line starts with
// the author's name.
export function copyText(list: readonly Message[], selected: ReadonlySet<string>): string {
  const chosen = list.filter((m) => selected.has(m.id));
  if (chosen.length === 1) return copiedContent(chosen[0]!);
  return chosen.map((m) => `${m.name}: ${copiedContent(m)}`).join("\n");
}
