// The "mervik-voice-isolation" processor as the audio thread runs it: registered under its
// name, it posts blocks of the current epoch, plays back the speech of that epoch only, and
// stops for good after overload.
import { beforeAll, describe, expect, it } from "vitest";
import { kIsolationBlock } from "../../../src/voice/isolation_blocks";
import { kPlaybackThreshold } from "../../../src/voice/isolation_ring";

type Processor = {
  port: FakePort;
  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean;
};

class FakePort {
  posted: unknown[] = [];
  onmessage: ((e: { data: unknown }) => void) | null = null;
  postMessage(m: unknown) {
    this.posted.push(m);
  }
  deliver(data: unknown) {
    this.onmessage?.({ data });
  }
}

const registered = new Map<string, new () => Processor>();

beforeAll(async () => {
  const scope = globalThis as Record<string, unknown>;
  scope.AudioWorkletProcessor = class {
    port = new FakePort();
  };
  scope.registerProcessor = (name: string, cls: new () => Processor) => registered.set(name, cls);
  scope.sampleRate = 48000;
  await import("../../../src/voice/worklets/voice_isolation");
  await import("../../../src/voice/worklets/voice_sample");
});

function quanta(p: Processor, count: number, value = 0.25): Float32Array[] {
  const outs: Float32Array[] = [];
  for (let i = 0; i < count; i++) {
    const out = new Float32Array(128);
    p.process([[new Float32Array(128).fill(value)]], [[out]]);
    outs.push(out);
  }
  return outs;
}

describe("the voice isolation processor", () => {
  it("posts blocks only while enabled, tagged with the epoch and the reset flag", () => {
    const p = new (registered.get("mervik-voice-isolation")!)();
    quanta(p, kIsolationBlock / 128);
    expect(p.port.posted).toEqual([]);
    p.port.deliver({ type: "epoch", epoch: 2, enabled: true, reset: true });
    quanta(p, kIsolationBlock / 128);
    const block = p.port.posted[0] as { type: string; epoch: number; reset: boolean; samples: Int16Array };
    expect([block.type, block.epoch, block.reset, block.samples.length, block.samples[0]]).toEqual(["block", 2, true, kIsolationBlock, 8192]);
  });

  it("plays the speech of its epoch once a third of a block is there", () => {
    const p = new (registered.get("mervik-voice-isolation")!)();
    p.port.deliver({ type: "epoch", epoch: 1, enabled: true, reset: false });
    p.port.deliver({ type: "speech", epoch: 0, samples: new Int16Array(4096).fill(1000) });
    expect(quanta(p, 1, 0)[0]!.every((v) => v === 0)).toBe(true);
    p.port.deliver({ type: "speech", epoch: 1, samples: new Int16Array(kPlaybackThreshold).fill(16384) });
    expect(quanta(p, 1, 0)[0]![0]).toBeCloseTo(0.5, 6);
  });

  it("reports overload once and ends its processing", () => {
    const p = new (registered.get("mervik-voice-isolation")!)();
    p.port.deliver({ type: "epoch", epoch: 1, enabled: true, reset: false });
    const alive: boolean[] = [];
    for (let i = 0; i < (kIsolationBlock / 128) * 8; i++) alive.push(p.process([[new Float32Array(128)]], [[new Float32Array(128)]]));
    expect(p.port.posted.filter((m) => (m as { type: string }).type === "overload")).toHaveLength(1);
    expect(alive.at(-1)).toBe(false);
  });
});

describe("the voice sample processor", () => {
  it("hands over 50 ms chunks", () => {
    const p = new (registered.get("mervik-voice-sample")!)();
    for (let i = 0; i < 40; i++) p.process([[new Float32Array(128).fill(0.1)]], []);
    expect(p.port.posted).toHaveLength(2);
    expect((p.port.posted[0] as Float32Array).length).toBe(2400);
  });
});
