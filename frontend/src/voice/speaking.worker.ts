// The speaking detector's worker: RNNoise's speech probability for the newest four 10 ms frames
// of each meter it is given, one detector per speaker. Speakers missing from a batch are
// forgotten. Answers {speaking: {key: boolean}} per batch, or {error} once RNNoise fails.

import { Rnnoise, type DenoiseState } from "@shiguredo/rnnoise-wasm";
import { SpeakingDetector, framePower } from "./speaking";

const kFrame = 480;
const kFrames = 4;

interface Speaker {
  denoise: DenoiseState;
  detector: SpeakingDetector;
}

const speakers = new Map<string, Speaker>();
const loaded = Rnnoise.load();
const scope = self as unknown as { onmessage: ((e: MessageEvent) => void) | null; postMessage(m: unknown): void };

scope.onmessage = (e: MessageEvent) => {
  const { batch } = e.data as { batch: { key: string; samples: Float32Array }[] };
  loaded.then(
    (rnnoise) => {
      const speaking: Record<string, boolean> = {};
      const seen = new Set<string>();
      for (const { key, samples } of batch) {
        seen.add(key);
        let speaker = speakers.get(key);
        if (!speaker) {
          speaker = { denoise: rnnoise.createDenoiseState(), detector: new SpeakingDetector() };
          speakers.set(key, speaker);
        }
        const start = samples.length - kFrames * kFrame;
        if (start < 0) continue;
        for (let f = 0; f < kFrames; f++) {
          const frame = samples.subarray(start + f * kFrame, start + (f + 1) * kFrame);
          const scaled = Float32Array.from(frame, (x) => x * 32768);
          speaking[key] = speaker.detector.frame(framePower(frame), speaker.denoise.processFrame(scaled));
        }
      }
      for (const [key, speaker] of speakers) {
        if (seen.has(key)) continue;
        speaker.denoise.destroy();
        speakers.delete(key);
      }
      scope.postMessage({ speaking });
    },
    (error: unknown) => scope.postMessage({ error: String(error) }),
  );
};
