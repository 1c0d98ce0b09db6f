// The room an attachment card takes: kept by its placeholder while the card asks for its copy,
// and the history's guess for a card not drawn yet (a guess too small moves the view when the
// card is drawn).

import { isVideoNote, readFile, type AttachmentFile } from "./files";

export type CardShape = "image" | "video" | "note" | "line";

// The shape of what the card will most likely show.
export function placeholderShape(file: AttachmentFile): CardShape {
  if (file.kind === "image" || (file.kind === "" && /\.(avif|bmp|gif|ico|jpe?g|png|svg|webp)$/i.test(file.name))) return "image";
  if (isVideoNote(file)) return "note";
  if (/\.mp4$/i.test(file.name)) return "video";
  return "line";
}

// Padding 8 px twice, the title line (14 px at 1.45) and the 6 px gap before the content.
const kCardFrame = 16 + 20.3 + 6;
// The preview boxes and players are 240 px high; a status line is one line of text.
const kContent: Record<CardShape, number> = { image: 240, video: 240, note: 240, line: 20.3 };

// The guessed height (px) of the card of `attachment` (the record in a message).
export function estimateCardHeight(attachment: unknown): number {
  const file = readFile(attachment);
  return kCardFrame + kContent[file ? placeholderShape(file) : "line"];
}
