// The microphone as Ogg Opus pages: the chosen input with one channel, echo cancellation and the
// browser's noise suppression, into a 48 kHz context, an analyser for the level and opus-recorder's
// encoder (voice application, 32 kbit/s) streaming its pages as they are made.

import { kLevelWindow, kOpusVoiceApplication, kVoiceBitRate, kVoiceSampleRate } from "./limits";
import { levelOf } from "./wave";

export interface CaptureEvents {
  // The encoded size so far, after each page.
  onBytes(total: number): void;
  // The device went away, or the encoder stopped answering.
  onFailure(kind: "device" | "encoder"): void;
}

export interface VoiceCapture {
  // The level of the last 2,048 samples.
  level(): number;
  // Samples encoded so far, at 48 kHz.
  encodedSamples(): number;
  pause(): void;
  resume(): void;
  // Ends the stream and gives its pages; the device is released.
  finish(): Promise<Uint8Array[]>;
  // Drops everything and releases the device.
  close(): void;
}

export type OpenCapture = (deviceId: string, events: CaptureEvents) => Promise<VoiceCapture>;

export function captureSupported(): boolean {
  return typeof navigator !== "undefined" && !!navigator.mediaDevices?.getUserMedia && typeof AudioContext !== "undefined" && typeof WebAssembly !== "undefined";
}

export const openOpusCapture: OpenCapture = async (deviceId, events) => {
  const audio: MediaTrackConstraints = { channelCount: 1, echoCancellation: true, noiseSuppression: true };
  if (deviceId !== "") audio.deviceId = { exact: deviceId };
  const stream = await navigator.mediaDevices.getUserMedia({ audio });
  const release = () => stream.getTracks().forEach((t) => t.stop());
  let context: AudioContext | null = null;
  try {
    const [{ default: Recorder }, { default: encoderPath }] = await Promise.all([import("opus-recorder"), import("opus-recorder/dist/encoderWorker.min.js?url")]);
    context = new AudioContext({ sampleRate: kVoiceSampleRate });
    await context.resume();
    const source = context.createMediaStreamSource(stream);
    const analyser = context.createAnalyser();
    analyser.fftSize = kLevelWindow;
    source.connect(analyser);
    const window = new Float32Array(kLevelWindow);
    const pages: Uint8Array[] = [];
    let total = 0;
    let closed = false;
    const recorder = new Recorder({
      sourceNode: source,
      encoderPath,
      encoderApplication: kOpusVoiceApplication,
      encoderBitRate: kVoiceBitRate,
      encoderSampleRate: kVoiceSampleRate,
      numberOfChannels: 1,
      streamPages: true,
    });
    let stopped: () => void = () => {};
    const stoppedNow = new Promise<void>((resolve) => (stopped = resolve));
    recorder.ondataavailable = (page) => {
      if (closed) return;
      const copy = new Uint8Array(page);
      pages.push(copy);
      total += copy.byteLength;
      events.onBytes(total);
    };
    recorder.onstop = () => stopped();
    const [track] = stream.getAudioTracks();
    if (track) track.onended = () => !closed && events.onFailure("device");
    await recorder.start();
    const ctx = context;
    const shut = () => {
      closed = true;
      release();
      void ctx.close().catch(() => undefined);
    };
    return {
      level: () => {
        analyser.getFloatTimeDomainData(window);
        return levelOf(window);
      },
      encodedSamples: () => recorder.encodedSamplePosition,
      pause: () => {
        void recorder.pause();
        source.disconnect(analyser);
        if (track) track.enabled = false;
      },
      resume: () => {
        if (track) track.enabled = true;
        source.connect(analyser);
        recorder.resume();
      },
      finish: async () => {
        await recorder.stop();
        // The encoder's last page arrives before its stop is reported.
        await stoppedNow;
        const out = [...pages];
        shut();
        return out;
      },
      close: () => {
        if (closed) return;
        shut();
        void recorder.close().catch(() => undefined);
      },
    };
  } catch (err) {
    release();
    void context?.close().catch(() => undefined);
    throw err;
  }
};

// The text for a failure to open the microphone.
export function microphoneErrorKind(err: unknown): "denied" | "missing" | "other" {
  const name = err instanceof DOMException || (typeof err === "object" && err !== null && "name" in err) ? String((err as { name: unknown }).name) : "";
  if (name === "NotAllowedError" || name === "SecurityError") return "denied";
  if (name === "NotFoundError" || name === "OverconstrainedError" || name === "DevicesNotFoundError") return "missing";
  return "other";
}
