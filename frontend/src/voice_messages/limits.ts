// The numbers of voice messages and video notes.

const kMiB = 1024 * 1024;

// The Opus encoder: 48 kHz mono, the voice application, 32 kbit/s.
export const kVoiceSampleRate = 48_000;
export const kVoiceBitRate = 32_000;
export const kOpusVoiceApplication = 2048;

// A file above this is refused; the recording stops by itself a little before, so the last
// pages and the stream's end still fit.
export const kVoiceMaxBytes = 30 * kMiB;
export const kVoiceAutoStopBytes = kVoiceMaxBytes - 64 * 1024;
// Shorter recordings are dropped without a word.
export const kVoiceMinSeconds = 1;

// The wave: one level every 90 ms from the last 2,048 samples, 56 bars.
export const kLevelIntervalMs = 90;
export const kLevelWindow = 2048;
export const kWaveBars = 56;

// The record button: the opening animation, and how far up a held pointer moves to lock.
export const kOpenAnimationMs = 100;
export const kLockDistancePx = 64;

// Players decode a real wave only for small, short local files.
export const kWaveDecodeMaxBytes = 4 * kMiB;
export const kWaveDecodeMaxSeconds = 300;

// Video notes: at most a minute, 640 × 480 at 30 frames/s, 1 Mbit/s video and 64 kbit/s audio.
export const kNoteMaxSeconds = 60;
export const kNoteWidth = 640;
export const kNoteHeight = 480;
export const kNoteFrameRate = 30;
export const kNoteVideoBitRate = 1_000_000;
export const kNoteAudioBitRate = 64_000;
export const kNoteMp4Type = 'video/mp4;codecs="avc1.42001f,mp4a.40.2"';
export const kNoteWebmType = 'video/webm;codecs="vp8,opus"';
