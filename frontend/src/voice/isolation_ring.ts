// The output side of personal voice isolation on the audio thread: the backend's 16 kHz speech
// waits in a bounded ring and is played at 48 kHz, each sample spread over three output samples
// by linear interpolation towards the next one. Playback starts only with a third of a block
// buffered, so that one late answer does not cut the voice into pieces, and pauses when fewer
// than the two samples an interpolation step needs remain.

export const kIsolationRing = 8192;
export const kPlaybackThreshold = 1024;
const kStepsPerSample = 3;

export class IsolationRing {
  private readonly ring = new Float32Array(kIsolationRing);
  private start = 0;
  private size = 0;
  private phase = 0;
  playing = false;
  dropped = 0;

  get length(): number {
    return this.size;
  }

  // 16-bit samples; past the capacity the oldest are dropped rather than the delay growing.
  put(samples: ArrayLike<number>): void {
    for (let i = 0; i < samples.length; i++) {
      if (this.size === kIsolationRing) {
        this.start = (this.start + 1) % kIsolationRing;
        this.size--;
        this.dropped++;
        this.phase = 0;
      }
      this.ring[(this.start + this.size) % kIsolationRing] = samples[i]! / 32768;
      this.size++;
    }
  }

  render(out: Float32Array): void {
    for (let i = 0; i < out.length; i++) {
      if (!this.playing && this.size >= kPlaybackThreshold) {
        this.playing = true;
        this.phase = 0;
      }
      if (this.playing && this.size < 2) this.playing = false;
      if (!this.playing) {
        out[i] = 0;
        continue;
      }
      const a = this.ring[this.start]!;
      const b = this.ring[(this.start + 1) % kIsolationRing]!;
      out[i] = a + ((b - a) * this.phase) / kStepsPerSample;
      if (++this.phase === kStepsPerSample) {
        this.phase = 0;
        this.start = (this.start + 1) % kIsolationRing;
        this.size--;
        if (this.size < 2) this.playing = false;
      }
    }
  }

  clear(): void {
    this.start = 0;
    this.size = 0;
    this.phase = 0;
    this.playing = false;
  }
}
