// The decisions of video compression, apart from the encoder: the presets, the bitrate that
// keeps the result under the document limit, the output size and the name.

import { formatSize, kDocumentLimit } from "../sizes";
import { fileStem, fitName } from "./detect";
import { kSendTexts } from "./texts";

export interface VideoPreset {
  readonly id: "economy" | "standard" | "hd";
  readonly label: string;
  readonly long: number;
  readonly short: number;
  readonly bitrate: number;
}

export const kVideoPresets: readonly VideoPreset[] = [
  { id: "economy", label: "Экономное", long: 640, short: 480, bitrate: 650_000 },
  { id: "standard", label: "Стандартное", long: 960, short: 540, bitrate: 1_050_000 },
  { id: "hd", label: "HD", long: 1280, short: 720, bitrate: 1_900_000 },
];
export const kDefaultPreset: VideoPreset["id"] = "standard";

export const kAudioBitrate = 96_000;
export const kAudioSampleRate = 48_000;
export const kAudioChannels = 2;
export const kFrameRate = 30;
export const kKeyFrameSeconds = 2;
export const kMinVideoBitrate = 450_000;

// The video bitrate for `preset`, or null when even the bitrate that fits the limit is below the
// smallest one worth sending (the video is too long).
export function videoBitrate(preset: number, durationSeconds: number, hasAudio: boolean, limit = kDocumentLimit): number | null {
  if (!(durationSeconds > 0)) return preset;
  const fitting = Math.floor((limit * 8 * 0.9) / durationSeconds) - (hasAudio ? kAudioBitrate : 0);
  const bitrate = Math.min(preset, fitting);
  return bitrate < kMinVideoBitrate ? null : bitrate;
}

// The expected size in bytes of a conversion at `bitrate`.
export function estimatedBytes(bitrate: number, durationSeconds: number, hasAudio: boolean): number {
  return Math.ceil(((bitrate + (hasAudio ? kAudioBitrate : 0)) * durationSeconds) / 8);
}

// The choice's label: the preset's name with its estimate, or that the video is too long.
export function presetLabel(preset: VideoPreset, durationSeconds: number | null, hasAudio: boolean): string {
  if (durationSeconds === null || !(durationSeconds > 0)) return preset.label;
  const bitrate = videoBitrate(preset.bitrate, durationSeconds, hasAudio);
  if (bitrate === null) return preset.label + kSendTexts.tooLong;
  return `${preset.label} · ≈ ${formatSize(estimatedBytes(bitrate, durationSeconds, hasAudio))}`;
}

// The output dimensions: within the preset's long and short side (turned with the video), never
// enlarged, both even.
export function outputSize(width: number, height: number, preset: Pick<VideoPreset, "long" | "short">): { width: number; height: number } {
  const landscape = width >= height;
  const boxWidth = landscape ? preset.long : preset.short;
  const boxHeight = landscape ? preset.short : preset.long;
  const scale = Math.min(1, boxWidth / width, boxHeight / height);
  const even = (n: number) => Math.max(2, Math.floor(n / 2) * 2);
  return { width: even(width * scale), height: even(height * scale) };
}

export function videoFileName(original: string): string {
  const stem = fileStem(original);
  return fitName(stem === "" ? kSendTexts.videoDefaultStem : stem, ".mp4");
}
