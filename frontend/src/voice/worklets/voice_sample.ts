// "mervik-voice-sample": hands the processed microphone signal to the page in chunks of 50 ms
// for the voice sample recording. It outputs nothing.

class VoiceSample extends AudioWorkletProcessor {
  private chunk = new Float32Array(Math.round(sampleRate / 20));
  private filled = 0;

  process(inputs: Float32Array[][]): boolean {
    const input = inputs[0]?.[0];
    if (!input) return true;
    for (let i = 0; i < input.length; i++) {
      this.chunk[this.filled++] = input[i]!;
      if (this.filled === this.chunk.length) {
        const full = this.chunk;
        this.chunk = new Float32Array(full.length);
        this.filled = 0;
        this.port.postMessage(full, [full.buffer]);
      }
    }
    return true;
  }
}

registerProcessor("mervik-voice-sample", VoiceSample);
export {};
