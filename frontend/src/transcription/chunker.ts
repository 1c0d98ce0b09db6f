// Long recordings are recognised in pieces of at most 14 seconds so memory stays bounded. When
// the buffer is full it is cut in the middle of the quietest 100 ms window among windows stepping
// 50 ms back over its last 4 seconds, so a cut rarely splits a word; the rest starts the next piece.

import { kSampleRate } from "./features";

export const kChunkSamples = 14 * kSampleRate;
const kWindow = kSampleRate / 10;
const kWindowStep = kSampleRate / 20;
const kSearch = 4 * kSampleRate;

// Where to cut a full buffer: the middle of its quietest window (the latest one on a tie).
export function quietCut(buffer: Float32Array): number {
  const end = buffer.length;
  let best = -1;
  let bestEnergy = Infinity;
  for (let start = end - kWindow; start >= end - kSearch && start >= 0; start -= kWindowStep) {
    let energy = 0;
    for (let i = start; i < start + kWindow; i += 1) energy += buffer[i]! * buffer[i]!;
    if (energy < bestEnergy) {
      bestEnergy = energy;
      best = start;
    }
  }
  return best < 0 ? end : best + kWindow / 2;
}

export class Chunker {
  private buffer = new Float32Array(kChunkSamples);
  private filled = 0;

  // Adds samples; returns the pieces that became complete.
  push(samples: Float32Array): Float32Array[] {
    const pieces: Float32Array[] = [];
    let offset = 0;
    while (offset < samples.length) {
      const take = Math.min(samples.length - offset, kChunkSamples - this.filled);
      this.buffer.set(samples.subarray(offset, offset + take), this.filled);
      this.filled += take;
      offset += take;
      if (this.filled === kChunkSamples) {
        const cut = quietCut(this.buffer);
        pieces.push(this.buffer.slice(0, cut));
        this.buffer.copyWithin(0, cut, kChunkSamples);
        this.filled = kChunkSamples - cut;
      }
    }
    return pieces;
  }

  // What remains at the end.
  finish(): Float32Array {
    const rest = this.buffer.slice(0, this.filled);
    this.filled = 0;
    return rest;
  }
}
