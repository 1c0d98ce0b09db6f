// A bounded first-in first-out of samples between the frame-sized processing and the audio
// thread's 128-sample render quanta. Writing past the capacity drops the oldest samples rather
// than growing the delay; reading an empty queue gives silence.

export class SampleQueue {
  private readonly ring: Float32Array;
  private start = 0;
  private size = 0;
  dropped = 0;

  constructor(capacity: number) {
    this.ring = new Float32Array(capacity);
  }

  get length(): number {
    return this.size;
  }

  put(samples: ArrayLike<number>): void {
    for (let i = 0; i < samples.length; i++) {
      if (this.size === this.ring.length) {
        this.start = (this.start + 1) % this.ring.length;
        this.size--;
        this.dropped++;
      }
      this.ring[(this.start + this.size) % this.ring.length] = samples[i]!;
      this.size++;
    }
  }

  // Fills `out` from the queue, the rest with silence.
  take(out: Float32Array): void {
    const n = Math.min(out.length, this.size);
    for (let i = 0; i < n; i++) out[i] = this.ring[(this.start + i) % this.ring.length]!;
    out.fill(0, n);
    this.start = (this.start + n) % this.ring.length;
    this.size -= n;
  }
}
