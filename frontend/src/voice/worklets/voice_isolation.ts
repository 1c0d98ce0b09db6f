// "mervik-voice-isolation": personal voice isolation on the audio rendering thread. Input goes
// out to the page in blocks (the page hands them to the backend one after another); the
// backend's speech comes back and is played from a ring. Messages in: {type: "epoch", epoch,
// enabled, reset}, {type: "speech", epoch, samples: Int16Array}, {type: "answered", epoch};
// out: {type: "block", epoch, reset, samples} and {type: "overload"}.

import { IsolationBlocks } from "../isolation_blocks";
import { IsolationRing } from "../isolation_ring";

interface Message {
  type?: string;
  epoch?: number;
  enabled?: boolean;
  reset?: boolean;
  samples?: Int16Array;
}

class VoiceIsolation extends AudioWorkletProcessor {
  private epoch = 0;
  private readonly ring = new IsolationRing();
  private readonly blocks = new IsolationBlocks(
    (block) => this.port.postMessage({ type: "block", ...block }, [block.samples.buffer]),
    () => this.port.postMessage({ type: "overload" }),
  );

  constructor() {
    super();
    this.port.onmessage = (e: MessageEvent) => {
      const m = e.data as Message;
      if (typeof m.epoch !== "number") return;
      if (m.type === "epoch") {
        this.epoch = m.epoch;
        this.ring.clear();
        this.blocks.begin(m.epoch, m.enabled === true, m.reset === true);
      } else if (m.type === "speech" && m.epoch === this.epoch && m.samples instanceof Int16Array) {
        this.ring.put(m.samples);
      } else if (m.type === "answered") {
        this.blocks.answered(m.epoch);
      }
    };
  }

  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    const input = inputs[0]?.[0];
    if (input) this.blocks.push(input);
    const output = outputs[0]?.[0];
    if (output) {
      this.ring.render(output);
      for (let c = 1; c < (outputs[0]?.length ?? 0); c++) outputs[0]![c]!.set(output);
    }
    return !this.blocks.overloaded;
  }
}

registerProcessor("mervik-voice-isolation", VoiceIsolation);
