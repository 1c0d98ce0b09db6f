// The voice sample for personal isolation: five seconds recorded after the microphone
// processing, resampled to 16 kHz 16-bit, accepted only with enough audible speech in it.

import { toInt16 } from "../voice/frame";
import { pcmToBase64 } from "../voice/isolation";

export const kSampleSeconds = 5;
export const kSampleTimeoutMs = 10_000;
export const kSampleRate = 16_000;
export const kBarMs = 50;
const kFrame = 320;
const kMinVoicedFrames = 75;
const kVoicedMeanSquare = 120 * 120;

export const kSampleTooQuiet = "Слишком мало слышимой речи. Говорите обычным голосом все пять секунд.";
export const kSampleNoInput = "Микрофон не передал образец. Проверьте устройство.";

export function remainingText(seconds: number): string {
  return "Говорите · осталось " + seconds + " с";
}

// Linear interpolation from `rate` to 16 kHz, then 16-bit.
export function resampleTo16k(samples: Float32Array, rate: number): Int16Array {
  const count = Math.floor((samples.length * kSampleRate) / rate);
  const out = new Int16Array(count);
  const step = rate / kSampleRate;
  for (let i = 0; i < count; i++) {
    const at = i * step;
    const k = Math.floor(at);
    const a = samples[k] ?? 0;
    const b = samples[k + 1] ?? a;
    out[i] = toInt16(a + (b - a) * (at - k));
  }
  return out;
}

// 20 ms frames whose mean square (16-bit units) is above 120².
export function voicedFrames(pcm: Int16Array): number {
  let voiced = 0;
  for (let start = 0; start + kFrame <= pcm.length; start += kFrame) {
    let sum = 0;
    for (let i = start; i < start + kFrame; i++) sum += pcm[i]! * pcm[i]!;
    if (sum / kFrame > kVoicedMeanSquare) voiced++;
  }
  return voiced;
}

// The Base64 sample, or the reason it is refused.
export function acceptSample(samples: Float32Array, rate: number): { sample: string } | { error: string } {
  const pcm = resampleTo16k(samples, rate);
  if (voicedFrames(pcm) < kMinVoicedFrames) return { error: kSampleTooQuiet };
  return { sample: pcmToBase64(pcm) };
}

// Collects the recording's chunks: the peak of every 50 ms for the bars and the seconds left.
export class SampleCollector {
  private readonly buffer: Float32Array;
  private filled = 0;
  private barFill = 0;
  private barPeak = 0;
  readonly bars: number[] = [];

  constructor(readonly rate: number) {
    this.buffer = new Float32Array(rate * kSampleSeconds);
  }

  get done(): boolean {
    return this.filled === this.buffer.length;
  }

  get secondsLeft(): number {
    return Math.ceil((this.buffer.length - this.filled) / this.rate);
  }

  add(chunk: Float32Array): void {
    const barSamples = Math.round((this.rate * kBarMs) / 1000);
    for (let i = 0; i < chunk.length && this.filled < this.buffer.length; i++) {
      const v = chunk[i]!;
      this.buffer[this.filled++] = v;
      this.barPeak = Math.max(this.barPeak, Math.abs(v));
      if (++this.barFill === barSamples) {
        this.bars.push(Math.min(1, this.barPeak));
        this.barFill = 0;
        this.barPeak = 0;
      }
    }
  }

  samples(): Float32Array {
    return this.buffer.subarray(0, this.filled);
  }
}
