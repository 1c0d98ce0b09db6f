// Video posters: the backend keeps a cover per video; when it has none the page draws one from
// the loaded video's frame and hands it over, so the next time the poster shows at once.

import { coverUrl } from "./media_url";

export const kCoverLongSide = 560;
export const kCoverQuality = 0.82;

// Covers known to exist (by their address), so a card drawn again does not ask again.
const known = new Set<string>();

// The cover's address when the backend has one, else "".
export async function cachedCover(id: string, connection: string): Promise<string> {
  const url = coverUrl(id, connection);
  if (known.has(url)) return url;
  if (typeof fetch !== "function") return "";
  try {
    const answer = await fetch(url, { method: "HEAD" });
    if (!answer.ok) return "";
    known.add(url);
    return url;
  } catch {
    return "";
  }
}

// The frame's size for a cover: the longer side at most kCoverLongSide, never enlarged.
export function coverSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, kCoverLongSide / Math.max(width, height, 1));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// Draws the current frame of `video` as a JPEG and stores it as the file's cover.
export async function storeCover(video: HTMLVideoElement, id: string, connection: string): Promise<void> {
  if (video.videoWidth === 0 || video.videoHeight === 0 || typeof fetch !== "function") return;
  const size = coverSize(video.videoWidth, video.videoHeight);
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  const context = canvas.getContext("2d");
  if (!context) return;
  context.drawImage(video, 0, 0, size.width, size.height);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/jpeg", kCoverQuality));
  if (!blob) return;
  const url = coverUrl(id, connection);
  const answer = await fetch(url, { method: "POST", headers: { "X-Mervik-Mobile": "1", "Content-Type": "image/jpeg" }, body: blob }).catch(() => null);
  if (answer?.ok) known.add(url);
}
