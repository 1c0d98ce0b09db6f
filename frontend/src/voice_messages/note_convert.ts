// A WebM take becomes an MP4 with the economy preset: H.264 at most 640 × 480 and 650 kbit/s,
// and AAC sound (Opus where this window has no AAC encoder).

import { kVideoPresets, outputSize } from "../attachments/send/video_plan";
import { kNoteTexts } from "./texts";

export async function convertNote(take: Blob, progress: (fraction: number) => void): Promise<Blob> {
  const m = await import("mediabunny");
  const input = new m.Input({ source: new m.BlobSource(take), formats: m.ALL_FORMATS });
  try {
    const video = await input.getPrimaryVideoTrack();
    if (!video) throw kNoteTexts.prepareFailed;
    const economy = kVideoPresets.find((p) => p.id === "economy")!;
    const size = outputSize(video.displayWidth, video.displayHeight, economy);
    const aac = await m.canEncodeAudio("aac", { numberOfChannels: 1, sampleRate: 48_000, bitrate: 64_000 }).catch(() => false);
    const target = new m.BufferTarget();
    const output = new m.Output({ format: new m.Mp4OutputFormat({ fastStart: "in-memory" }), target });
    const conversion = await m.Conversion.init({
      input,
      output,
      tracks: "primary",
      showWarnings: false,
      video: { codec: "avc", width: size.width, height: size.height, fit: "contain", frameRate: 30, bitrate: economy.bitrate, forceTranscode: true },
      audio: { codec: aac ? "aac" : "opus", bitrate: 64_000, forceTranscode: true },
    });
    if (!conversion.isValid || conversion.discardedTracks.length > 0) throw kNoteTexts.prepareFailed;
    conversion.onProgress = (fraction) => progress(fraction);
    try {
      await conversion.execute();
    } catch {
      throw kNoteTexts.prepareFailed;
    }
    if (!target.buffer) throw kNoteTexts.prepareFailed;
    return new Blob([target.buffer], { type: "video/mp4" });
  } finally {
    input.dispose();
  }
}
