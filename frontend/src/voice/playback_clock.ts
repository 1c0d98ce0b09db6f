// When each received direct frame plays. Frames are placed on a timeline by their sequence
// number (20 ms apart, with 32-bit wrap-around), starting 60 ms after the first one arrived so
// that a little jitter never starves the output. A long gap, a frame far ahead of the timeline
// or a late frame newer than any seen start the timeline again rather than adding delay.

export const kFrameSeconds = 0.02;
const kLead = 0.06;
const kGapReset = 0.3;
const kMaxAhead = 0.25;

// `b - a` as a signed 32-bit difference.
export function sequenceDelta(b: number, a: number): number {
  return ((b - a) | 0);
}

export type Placement = { start: number; reset: boolean } | null;

export class PlaybackClock {
  private base: { sequence: number; time: number } | null = null;
  private latest = 0;
  private lastArrival = 0;
  resyncs = 0;

  // Where the frame `sequence` arriving at `now` (seconds, the audio context's clock) starts,
  // or null when it is dropped.
  place(sequence: number, now: number): Placement {
    const gap = now - this.lastArrival;
    this.lastArrival = now;
    if (!this.base || gap > kGapReset) return this.reset(sequence, now);
    const start = this.base.time + sequenceDelta(sequence, this.base.sequence) * kFrameSeconds;
    if (start > now + kMaxAhead) return this.reset(sequence, now);
    if (start < now) {
      if (sequenceDelta(sequence, this.latest) <= 0) return null;
      return this.reset(sequence, now);
    }
    if (sequenceDelta(sequence, this.latest) > 0) this.latest = sequence >>> 0;
    return { start, reset: false };
  }

  clear(): void {
    this.base = null;
  }

  private reset(sequence: number, now: number): Placement {
    if (this.base) this.resyncs++;
    this.base = { sequence: sequence >>> 0, time: now + kLead };
    this.latest = sequence >>> 0;
    return { start: this.base.time, reset: true };
  }
}
