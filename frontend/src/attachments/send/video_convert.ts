// The page's video engine: mediabunny reads the file and converts its primary video and audio
// tracks to an MP4 with H.264 and AAC. It is loaded only when a video is chosen.

import { kAudioBitrate, kAudioChannels, kAudioSampleRate, kFrameRate, kKeyFrameSeconds } from "./video_plan";
import type { ConversionSettings, VideoInfo, VideoTools } from "./video_tools";
import { kSendTexts } from "./texts";

const load = () => import("mediabunny");

async function openInput(file: Blob) {
  const m = await load();
  return new m.Input({ source: new m.BlobSource(file), formats: m.ALL_FORMATS });
}

export const kMediabunnyTools: VideoTools = {
  async canConvert(info: VideoInfo): Promise<boolean> {
    if (typeof VideoEncoder === "undefined" || (info.hasAudio && typeof AudioEncoder === "undefined")) return false;
    try {
      const m = await load();
      const [video, audio] = await Promise.all([
        m.canEncodeVideo("avc", { width: 1280, height: 720, bitrate: 1_900_000 }),
        info.hasAudio ? m.canEncodeAudio("aac", { numberOfChannels: kAudioChannels, sampleRate: kAudioSampleRate, bitrate: kAudioBitrate }) : true,
      ]);
      return video && audio;
    } catch {
      return false;
    }
  },

  async probe(file: Blob): Promise<VideoInfo | null> {
    let input;
    try {
      input = await openInput(file);
      const m = await load();
      const video = await input.getPrimaryVideoTrack();
      if (!video) return null;
      const audio = await input.getPrimaryAudioTrack();
      let durationSeconds: number | null = await input.computeDuration();
      if (!(durationSeconds > 0) || !Number.isFinite(durationSeconds)) durationSeconds = null;
      const format = await input.getFormat();
      return {
        durationSeconds,
        hasAudio: audio !== null,
        width: video.displayWidth,
        height: video.displayHeight,
        h264AacMp4: format === m.MP4 && video.codec === "avc" && (audio === null || audio.codec === "aac"),
      };
    } catch {
      return null;
    } finally {
      input?.dispose();
    }
  },

  async convert(file: Blob, settings: ConversionSettings, progress: (fraction: number) => void, abort?: AbortSignal): Promise<Blob> {
    const m = await load();
    const input = await openInput(file);
    try {
      const target = new m.BufferTarget();
      const output = new m.Output({ format: new m.Mp4OutputFormat({ fastStart: "in-memory" }), target });
      const conversion = await m.Conversion.init({
        input,
        output,
        tracks: "primary",
        showWarnings: false,
        video: {
          codec: "avc",
          width: settings.width,
          height: settings.height,
          fit: "contain",
          frameRate: kFrameRate,
          keyFrameInterval: kKeyFrameSeconds,
          bitrate: settings.bitrate,
          forceTranscode: true,
        },
        audio: { codec: "aac", bitrate: kAudioBitrate, numberOfChannels: kAudioChannels, sampleRate: kAudioSampleRate, forceTranscode: true },
      });
      // Any primary track left behind would send a video without its picture or sound.
      if (!conversion.isValid || conversion.discardedTracks.length > 0) throw kSendTexts.videoTracks;
      conversion.onProgress = (fraction) => progress(fraction);
      const stop = () => void conversion.cancel();
      abort?.addEventListener("abort", stop, { once: true });
      try {
        if (abort?.aborted) throw new m.ConversionCanceledError();
        await conversion.execute();
      } catch {
        throw kSendTexts.videoTracks;
      } finally {
        abort?.removeEventListener("abort", stop);
      }
      if (!target.buffer) throw kSendTexts.videoTracks;
      return new Blob([target.buffer], { type: "video/mp4" });
    } finally {
      input.dispose();
    }
  },
};
