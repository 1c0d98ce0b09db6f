// What a video note is recorded as, and whether this window can make one at all.
// The recorder takes MP4 with H.264 and AAC where it can. Debian's Chromium has no AAC encoder,
// so there MP4 with H.264 and Opus is the MP4 this window can write; otherwise WebM (VP8 and
// Opus), which is converted to MP4 before sending. A window that can do neither (no
// MediaRecorder, or only WebM and no H.264 encoder for the conversion) does not offer notes.

import { kNoteMp4Type, kNoteWebmType } from "./limits";

export const kNoteMp4OpusType = 'video/mp4;codecs="avc1.42001f,opus"';

export interface NoteFormat {
  mimeType: string;
  // The take must be converted to MP4 first.
  convert: boolean;
}

// The first format the recorder takes, or null.
export function noteFormat(isTypeSupported: (type: string) => boolean): NoteFormat | null {
  for (const mimeType of [kNoteMp4Type, kNoteMp4OpusType]) if (isTypeSupported(mimeType)) return { mimeType, convert: false };
  if (isTypeSupported(kNoteWebmType)) return { mimeType: kNoteWebmType, convert: true };
  return null;
}

// Whether this window can record a note and send it as MP4.
export async function notesSupported(): Promise<boolean> {
  if (typeof MediaRecorder === "undefined" || typeof navigator === "undefined" || !navigator.mediaDevices?.getUserMedia) return false;
  const format = noteFormat((t) => MediaRecorder.isTypeSupported(t));
  if (!format) return false;
  if (!format.convert) return true;
  if (typeof VideoEncoder === "undefined") return false;
  try {
    const { canEncodeVideo } = await import("mediabunny");
    return await canEncodeVideo("avc", { width: 640, height: 480, bitrate: 650_000 });
  } catch {
    return false;
  }
}
