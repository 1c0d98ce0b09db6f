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

// The video part of a format, for the trial recording of a picture without sound.
export function videoOnly(mimeType: string): string {
  return mimeType.startsWith("video/mp4") ? 'video/mp4;codecs="avc1.42001f"' : 'video/webm;codecs="vp8"';
}

// Whether this window can record a note and send it as MP4. WebKitGTK says it supports MP4
// recording even where its GStreamer lacks the elements to make one (its recorder then gives
// nothing at all), so a short recording of a drawn picture has to give data first.
export async function notesSupported(trial: (mimeType: string) => Promise<boolean> = trialRecording): Promise<boolean> {
  if (typeof MediaRecorder === "undefined" || typeof navigator === "undefined" || !navigator.mediaDevices?.getUserMedia) return false;
  const format = noteFormat((t) => MediaRecorder.isTypeSupported(t));
  if (!format) return false;
  if (format.convert) {
    if (typeof VideoEncoder === "undefined") return false;
    try {
      const { canEncodeVideo } = await import("mediabunny");
      if (!(await canEncodeVideo("avc", { width: 640, height: 480, bitrate: 650_000 }))) return false;
    } catch {
      return false;
    }
  }
  return trial(videoOnly(format.mimeType));
}

// Records a small drawn canvas for a moment; true once the recorder gave any data.
export function trialRecording(mimeType: string, timeoutMs = 4000): Promise<boolean> {
  if (typeof document === "undefined") return Promise.resolve(false);
  const canvas = document.createElement("canvas");
  if (typeof canvas.captureStream !== "function") return Promise.resolve(false);
  canvas.width = 16;
  canvas.height = 16;
  const context = canvas.getContext("2d");
  let shade = 0;
  const paint = () => {
    if (!context) return;
    context.fillStyle = `hsl(${(shade += 40) % 360} 60% 50%)`;
    context.fillRect(0, 0, 16, 16);
  };
  paint();
  const stream = canvas.captureStream(10);
  const painting = setInterval(paint, 50);
  return new Promise<boolean>((resolve) => {
    let recorder: MediaRecorder | null = null;
    let settled = false;
    const timers: ReturnType<typeof setTimeout>[] = [];
    const done = (works: boolean) => {
      if (settled) return;
      settled = true;
      clearInterval(painting);
      timers.forEach(clearTimeout);
      try {
        if (recorder && recorder.state !== "inactive") recorder.stop();
      } catch {
        // Stopped already.
      }
      stream.getTracks().forEach((t) => t.stop());
      resolve(works);
    };
    try {
      recorder = new MediaRecorder(stream, { mimeType });
      recorder.ondataavailable = (e) => e.data.size > 0 && done(true);
      recorder.onerror = () => done(false);
      recorder.start(100);
    } catch {
      done(false);
      return;
    }
    const started = recorder;
    timers.push(setTimeout(() => started.state === "recording" && started.requestData(), 400));
    timers.push(setTimeout(() => done(false), timeoutMs));
  });
}
