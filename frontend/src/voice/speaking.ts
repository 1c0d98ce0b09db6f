// Whether a participant is speaking, from the speech probability of their recent 10 ms frames.
// A run of voiced frames starts speech (a shorter run while already speaking, so a sentence is
// not cut into pieces) and a hold keeps it lit across short pauses.

export const kVoicedPower = 480 * 1e-6;
export const kVoicedProbability = 0.65;
const kStartRun = 6;
const kContinueRun = 2;
const kHold = 22;

// The frame's power (sum of squares, samples in [-1, 1]).
export function framePower(frame: ArrayLike<number>): number {
  let sum = 0;
  for (let i = 0; i < frame.length; i++) sum += frame[i]! * frame[i]!;
  return sum;
}

export class SpeakingDetector {
  private run = 0;
  private hold = 0;

  get speaking(): boolean {
    return this.hold > 0;
  }

  // One frame's power and speech probability; returns whether the participant speaks now.
  frame(power: number, probability: number): boolean {
    const voiced = power > kVoicedPower && probability > kVoicedProbability;
    this.run = voiced ? this.run + 1 : 0;
    if (this.run >= (this.speaking ? kContinueRun : kStartRun)) this.hold = kHold;
    else if (this.hold > 0) this.hold--;
    return this.speaking;
  }
}
