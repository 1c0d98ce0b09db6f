// What the video dialog needs from a conversion engine; the page's engine is mediabunny
// (video_convert.ts), tests pass their own.

export interface VideoInfo {
  // Null when the duration cannot be read.
  durationSeconds: number | null;
  hasAudio: boolean;
  width: number;
  height: number;
  // The source is already an MP4 with H.264 video and AAC audio (or none).
  h264AacMp4: boolean;
}

export interface ConversionSettings {
  width: number;
  height: number;
  bitrate: number;
}

export interface VideoTools {
  // Whether this host can encode what the video needs: H.264, and AAC when it has sound
  // (WebKitGTK may lack WebCodecs encoders; Debian's Chromium encodes H.264 but not AAC).
  canConvert(info: VideoInfo): Promise<boolean>;
  // Null when the file cannot be read as a video.
  probe(file: Blob): Promise<VideoInfo | null>;
  // The MP4; rejects with the text to show. `progress` gets 0..1; `abort` stops the work when
  // the user closed the dialog.
  convert(file: Blob, settings: ConversionSettings, progress: (fraction: number) => void, abort?: AbortSignal): Promise<Blob>;
}
