// "mervik-direct-capture": cuts the outgoing stream (48 kHz, already low-passed in front of this)
// into 20 ms direct frames and posts each one's bytes to the page, numbered from 0 for this
// capture. It outputs nothing.

import { kCaptureSamples, packFrame } from "../frame";

class DirectCapture extends AudioWorkletProcessor {
  private readonly buffer = new Float32Array(kCaptureSamples);
  private filled = 0;
  private sequence = 0;

  process(inputs: Float32Array[][]): boolean {
    const input = inputs[0]?.[0];
    if (!input) return true;
    for (let i = 0; i < input.length; i++) {
      this.buffer[this.filled++] = input[i]!;
      if (this.filled === kCaptureSamples) {
        this.filled = 0;
        const bytes = packFrame(this.sequence, this.buffer);
        this.sequence = (this.sequence + 1) >>> 0;
        this.port.postMessage(bytes, [bytes.buffer]);
      }
    }
    return true;
  }
}

registerProcessor("mervik-direct-capture", DirectCapture);
