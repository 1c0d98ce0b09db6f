// The input side of personal voice isolation on the audio thread: the processed microphone is
// cut into 64 ms blocks of 16-bit samples for the backend. At most three blocks wait for an
// answer; a block that cannot go out is skipped, the next one asks the engine to reset (its
// state no longer follows the audio), and skips count up faster than posts count down, so only
// sustained overload reaches the limit — then isolation gives up instead of adding delay.

import { toInt16 } from "./frame";

export const kIsolationBlock = 3072;
export const kMaxOutstanding = 3;
export const kMissesPerSkip = 3;
export const kOverloadMisses = 15;

export interface IsolationBlock {
  epoch: number;
  reset: boolean;
  samples: Int16Array;
}

export class IsolationBlocks {
  private block = new Int16Array(kIsolationBlock);
  private filled = 0;
  private resetNext = false;
  private epoch = 0;
  private collecting = false;
  outstanding = 0;
  misses = 0;
  overloaded = false;

  constructor(
    private readonly post: (block: IsolationBlock) => void,
    private readonly overload: () => void,
  ) {}

  // A new epoch (the microphone opened or closed): the partial block and the count of
  // unanswered blocks belong to the old one.
  begin(epoch: number, collecting: boolean, reset: boolean): void {
    this.epoch = epoch;
    this.collecting = collecting;
    this.filled = 0;
    this.outstanding = 0;
    this.resetNext = reset;
  }

  // The page finished a block of `epoch`.
  answered(epoch: number): void {
    if (epoch === this.epoch && this.outstanding > 0) this.outstanding--;
  }

  push(input: ArrayLike<number>): void {
    if (!this.collecting || this.overloaded) return;
    for (let i = 0; i < input.length; i++) {
      this.block[this.filled++] = toInt16(input[i]!);
      if (this.filled === kIsolationBlock) {
        this.filled = 0;
        this.finish();
        if (this.overloaded) return;
      }
    }
  }

  private finish(): void {
    if (this.outstanding >= kMaxOutstanding) {
      this.resetNext = true;
      this.misses += kMissesPerSkip;
      if (this.misses >= kOverloadMisses) {
        this.overloaded = true;
        this.overload();
      }
      return;
    }
    const samples = this.block;
    this.block = new Int16Array(kIsolationBlock);
    this.post({ epoch: this.epoch, reset: this.resetNext, samples });
    this.resetNext = false;
    this.outstanding++;
    this.misses = Math.max(0, this.misses - 1);
  }
}
