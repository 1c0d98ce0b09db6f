// The decisions of image compression, apart from any canvas: which encodings to try, how far to
// shrink, what the file is called, and the loop that drives an encoder through them.

import { fileStem, fitName } from "./detect";
import { kSendTexts } from "./texts";

export const kImageLimitBytes = 102_400;
export const kImageMaxSide = 2_048;
export const kJpegQualities = [0.86, 0.72, 0.58] as const;
// Each round shrinks the longest side; this many rounds reach one pixel from any real image.
const kMaxRounds = 64;

export type ImageEncoding = { type: "image/png" } | { type: "image/jpeg"; quality: number };

// PNG keeps transparency; an opaque picture goes as JPEG at falling qualities.
export function encodingsFor(opaque: boolean): ImageEncoding[] {
  return opaque ? kJpegQualities.map((quality) => ({ type: "image/jpeg" as const, quality })) : [{ type: "image/png" }];
}

// The dimensions with the longest side at most `longest` (never enlarged, at least 1 pixel).
export function scaledSize(width: number, height: number, longest: number): { width: number; height: number } {
  const side = Math.max(width, height);
  if (side <= longest) return { width, height };
  const scale = longest / side;
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// The next longest side after an encoding of `size` bytes did not fit `limit`.
export function nextSide(side: number, size: number, limit = kImageLimitBytes): number {
  return Math.floor(side * 0.9 * Math.sqrt(limit / size));
}

// The sent name: the stem (or "Изображение") with the encoding's extension, within 255 bytes.
export function imageFileName(original: string, png: boolean): string {
  const stem = fileStem(original);
  return fitName(stem === "" ? kSendTexts.imageDefaultStem : stem, png ? ".png" : ".jpg");
}

// One drawing of the original at a size.
export interface ImageFrame {
  // No pixel is even partly transparent.
  readonly opaque: boolean;
  encode(encoding: ImageEncoding): Promise<Blob>;
}

// The decoded original; every frame is drawn from it, never from an earlier, smaller frame.
export interface ImageSource {
  readonly width: number;
  readonly height: number;
  draw(width: number, height: number): Promise<ImageFrame>;
}

export interface PreparedImage {
  blob: Blob;
  png: boolean;
  width: number;
  height: number;
}

// The first encoding of at most `limit` bytes, shrinking the longest side between rounds.
export async function compressImage(source: ImageSource, limit = kImageLimitBytes, maxSide = kImageMaxSide): Promise<PreparedImage> {
  let side = Math.min(Math.max(source.width, source.height), maxSide);
  for (let round = 0; round < kMaxRounds && side >= 1; round++) {
    const size = scaledSize(source.width, source.height, side);
    const frame = await source.draw(size.width, size.height);
    let last: Blob | null = null;
    for (const encoding of encodingsFor(frame.opaque)) {
      const blob = await frame.encode(encoding);
      if (blob.size <= limit) return { blob, png: encoding.type === "image/png", ...size };
      last = blob;
    }
    if (!last) break;
    // Always make progress, even when the formula would keep the side.
    side = Math.min(nextSide(side, last.size, limit), side - 1);
  }
  throw kSendTexts.imageUnreadable;
}
