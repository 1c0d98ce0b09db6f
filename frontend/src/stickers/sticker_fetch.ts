// Loading sticker pictures in the page: whether a link's picture comes through the media relay,
// and a sticker's picture as a file for the crop step.

import { mediaRelayUrl, stickerPreviewUrl } from "../conversation/message_parts";
import type { PickerSticker } from "./collections";

// A relay that never answers counts as a picture that did not load.
const kCheckTimeoutMs = 20_000;

export function checkStickerImage(session: string, link: string): Promise<boolean> {
  return new Promise((resolve) => {
    const image = new Image();
    const timer = setTimeout(() => done(false), kCheckTimeoutMs);
    const done = (ok: boolean) => {
      clearTimeout(timer);
      image.onload = image.onerror = null;
      resolve(ok);
    };
    image.onload = () => done(image.naturalWidth > 0);
    image.onerror = () => done(false);
    image.src = mediaRelayUrl(session, link);
  });
}

const kExtensions: Record<string, string> = { "image/gif": ".gif", "image/png": ".png", "image/jpeg": ".jpg", "image/webp": ".webp" };

export async function fetchStickerFile(session: string, sticker: PickerSticker): Promise<File> {
  const url = sticker.source.kind === "uploaded" ? stickerPreviewUrl(sticker.source.stickerId, session, "", "") : mediaRelayUrl(session, sticker.source.link);
  const response = await fetch(url);
  if (!response.ok) throw new Error(String(response.status));
  const blob = await response.blob();
  return new File([blob], "sticker" + (kExtensions[blob.type] ?? ".png"), { type: blob.type });
}
