// The noise gate, frame by frame (10 ms, 480 samples at 48 kHz). It decides on the newest
// denoised frame but lets through the frame from 40 ms earlier, so it is already open when the
// first consonant leaves. Opening needs loud speech; staying open needs only half the level and
// a lower speech probability, and a hold keeps it open across short pauses between words.
// Where no speech model runs, the caller passes probability 1 and the gate is a plain energy gate.

export const kGateFrame = 480;
export const kLookahead = 4;
export const kHoldFrames = 18 + kLookahead;
export const kOpenProbability = 0.3;
export const kStayProbability = 0.18;
export const kStayLevel = 0.5;
const kOpenRate = 0.96;
const kCloseRate = 0.35;

// The threshold as a linear amplitude from the "noiseFloor" preference in dB.
export function gateThreshold(noiseFloorDb: number): number {
  return Math.pow(10, noiseFloorDb / 20);
}

export function rms(frame: ArrayLike<number>): number {
  let sum = 0;
  for (let i = 0; i < frame.length; i++) sum += frame[i]! * frame[i]!;
  return frame.length === 0 ? 0 : Math.sqrt(sum / frame.length);
}

// Whether one frame counts as speech, given whether the gate is open now.
export function isSpeech(level: number, probability: number, threshold: number, open: boolean): boolean {
  if (open) return level >= threshold * kStayLevel && probability >= kStayProbability;
  return level >= threshold && probability >= kOpenProbability;
}

export class NoiseGate {
  private readonly delayed: Float32Array[] = [];
  private hold = 0;
  private envelope = 0;
  private frames = 0;
  lastLevel = 0;

  constructor(public threshold: number) {
    for (let i = 0; i < kLookahead; i++) this.delayed.push(new Float32Array(kGateFrame));
  }

  get open(): boolean {
    return this.hold > 0;
  }

  get gain(): number {
    return this.envelope;
  }

  // Takes the newest denoised frame and its speech probability; returns the gated frame from
  // `kLookahead` frames earlier.
  process(frame: Float32Array, probability: number): Float32Array {
    this.frames++;
    this.lastLevel = rms(frame);
    this.hold = isSpeech(this.lastLevel, probability, this.threshold, this.open) ? kHoldFrames : Math.max(0, this.hold - 1);
    const target = this.open ? 1 : 0;
    const from = this.envelope;
    const to = from + (target - from) * (target > from ? kOpenRate : kCloseRate);
    this.envelope = to;
    this.delayed.push(frame.slice());
    const out = this.delayed.shift()!;
    for (let i = 0; i < out.length; i++) out[i]! *= from + ((to - from) * (i + 1)) / out.length;
    return out;
  }

  // The microphone check hears every 8th frame's level and whether the gate is open.
  reportDue(): boolean {
    return this.frames % 8 === 0;
  }
}
