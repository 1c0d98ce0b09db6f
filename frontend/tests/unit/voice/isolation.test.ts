import { describe, expect, it } from "vitest";
import {
  IsolationStage,
  base64ToPcm,
  kIsolationFailed,
  kIsolationOverload,
  kIsolationUnavailable,
  openIsolationStream,
  pcmToBase64,
  type IsolationMessage,
} from "../../../src/voice/isolation";
import { IsolationBlocks, kIsolationBlock, type IsolationBlock } from "../../../src/voice/isolation_blocks";
import { IsolationRing, kIsolationRing, kPlaybackThreshold } from "../../../src/voice/isolation_ring";

function blocks() {
  const posted: IsolationBlock[] = [];
  let overloads = 0;
  const b = new IsolationBlocks((block) => posted.push(block), () => overloads++);
  return { b, posted, overloads: () => overloads };
}

describe("isolation blocks", () => {
  it("cuts 3,072 samples per block as 16-bit, with the epoch", () => {
    const { b, posted } = blocks();
    b.begin(4, true, false);
    const input = new Float32Array(kIsolationBlock + 100).fill(0.5);
    input[0] = 2;
    input[1] = -1;
    b.push(input);
    expect(posted).toHaveLength(1);
    expect(posted[0]!.epoch).toBe(4);
    expect(posted[0]!.reset).toBe(false);
    expect(posted[0]!.samples.length).toBe(kIsolationBlock);
    expect([...posted[0]!.samples.slice(0, 3)]).toEqual([32767, -32767, 16384]);
  });

  it("collects nothing while the microphone is closed", () => {
    const { b, posted } = blocks();
    b.begin(1, false, false);
    b.push(new Float32Array(kIsolationBlock * 2));
    expect(posted).toHaveLength(0);
  });

  it("keeps at most three outstanding; a skipped block makes the next one reset", () => {
    const { b, posted } = blocks();
    b.begin(1, true, false);
    b.push(new Float32Array(kIsolationBlock * 4));
    expect(posted).toHaveLength(3);
    expect(b.misses).toBe(3);
    b.answered(1);
    b.push(new Float32Array(kIsolationBlock));
    expect(posted).toHaveLength(4);
    expect(posted.map((p) => p.reset)).toEqual([false, false, false, true]);
    expect(b.misses).toBe(2);
    // An answer of an older epoch frees nothing.
    b.answered(0);
    b.push(new Float32Array(kIsolationBlock));
    expect(posted).toHaveLength(4);
  });

  it("reports overload once after sustained skipping and stops", () => {
    const { b, posted, overloads } = blocks();
    b.begin(1, true, false);
    b.push(new Float32Array(kIsolationBlock * 3));
    // Five skips in a row: 15 misses.
    b.push(new Float32Array(kIsolationBlock * 4));
    expect(overloads()).toBe(0);
    b.push(new Float32Array(kIsolationBlock));
    expect(overloads()).toBe(1);
    expect(b.overloaded).toBe(true);
    b.answered(1);
    b.push(new Float32Array(kIsolationBlock * 3));
    expect(posted).toHaveLength(3);
    expect(overloads()).toBe(1);
  });

  it("alternating posts and skips stay below the limit", () => {
    const { b, overloads } = blocks();
    b.begin(1, true, false);
    b.push(new Float32Array(kIsolationBlock * 3));
    for (let i = 0; i < 50; i++) {
      b.push(new Float32Array(kIsolationBlock)); // skipped: +3
      for (let k = 0; k < 3; k++) b.answered(1);
      b.push(new Float32Array(kIsolationBlock * 3)); // three posted: -3
    }
    expect(overloads()).toBe(0);
  });

  it("a new epoch drops the partial block and asks for reset when told", () => {
    const { b, posted } = blocks();
    b.begin(1, true, false);
    b.push(new Float32Array(kIsolationBlock - 10));
    b.begin(2, true, true);
    b.push(new Float32Array(20));
    expect(posted).toHaveLength(0);
    b.push(new Float32Array(kIsolationBlock));
    expect(posted.map((p) => [p.epoch, p.reset])).toEqual([[2, true]]);
  });
});

describe("isolation ring", () => {
  const render = (ring: IsolationRing, n: number) => {
    const out = new Float32Array(n);
    ring.render(out);
    return out;
  };

  it("waits for 1,024 samples, then interpolates each sample over three", () => {
    const ring = new IsolationRing();
    ring.put(new Int16Array(kPlaybackThreshold - 1).fill(3000));
    expect(render(ring, 128).every((v) => v === 0)).toBe(true);
    expect(ring.length).toBe(kPlaybackThreshold - 1);
    ring.put(Int16Array.of(6000));
    const out = render(ring, 3 * (kPlaybackThreshold - 2) + 3);
    const a = 3000 / 32768;
    const b = 6000 / 32768;
    expect(out[0]).toBeCloseTo(a, 6);
    const last = 3 * (kPlaybackThreshold - 2);
    expect(out[last]).toBeCloseTo(a, 6);
    expect(out[last + 1]).toBeCloseTo(a + (b - a) / 3, 6);
    expect(out[last + 2]).toBeCloseTo(a + (2 * (b - a)) / 3, 6);
    // One sample left: playback stops and waits for the threshold again.
    expect(ring.length).toBe(1);
    ring.put(new Int16Array(100).fill(1000));
    expect(render(ring, 30).every((v) => v === 0)).toBe(true);
    expect(ring.playing).toBe(false);
  });

  it("drops the oldest past 8,192 samples", () => {
    const ring = new IsolationRing();
    const input = new Int16Array(kIsolationRing + 5);
    for (let i = 0; i < input.length; i++) input[i] = i;
    ring.put(input);
    expect(ring.length).toBe(kIsolationRing);
    expect(ring.dropped).toBe(5);
    expect(render(ring, 1)[0]).toBeCloseTo(5 / 32768, 8);
  });
});

function stage(answer: (args: unknown[]) => Promise<unknown>) {
  const calls: { method: string; args: unknown[] }[] = [];
  const posted: IsolationMessage[] = [];
  const failures: string[] = [];
  const pending: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const backend = {
    has: () => true,
    call: (method: string, ...args: unknown[]) => {
      calls.push({ method, args });
      if (method !== "ProcessVoiceIsolation") return Promise.resolve(null);
      return answer(args);
    },
  };
  const s = new IsolationStage(backend, 7, (m) => posted.push(m), (t) => failures.push(t));
  return { s, calls, posted, failures, pending };
}

const block = (epoch: number, value = 1, reset = false): IsolationBlock => ({ epoch, reset, samples: new Int16Array(kIsolationBlock).fill(value) });
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("isolation stage", () => {
  it("round-trips 16-bit little-endian Base64", () => {
    const pcm = Int16Array.of(0, 1, -1, 32767, -32768);
    expect(pcmToBase64(pcm)).toBe("AAABAP///38AgA==");
    expect([...base64ToPcm(pcmToBase64(pcm))!]).toEqual([...pcm]);
    expect(base64ToPcm("AAEC")).toBeNull();
    expect(base64ToPcm("")!.length).toBe(0);
  });

  it("opens a stream only where the backend has the method", async () => {
    await expect(openIsolationStream({ has: () => false, call: async () => 1 }, "x")).rejects.toBe(kIsolationUnavailable);
    await expect(openIsolationStream({ has: () => true, call: async () => 3 }, "x")).resolves.toBe(3);
  });

  it("processes blocks one after another and answers in their epoch", async () => {
    const waiting: ((v: unknown) => void)[] = [];
    const t = stage(() => new Promise((resolve) => waiting.push(resolve)));
    t.s.setEnabled(true);
    expect(t.posted).toEqual([{ type: "epoch", epoch: 1, enabled: true, reset: false }]);
    t.s.block(block(1, 5));
    t.s.block(block(1, 6, true));
    await flush();
    const processed = () => t.calls.filter((c) => c.method === "ProcessVoiceIsolation");
    expect(processed()).toHaveLength(1);
    expect(processed()[0]!.args.slice(0, 1)).toEqual([7]);
    expect(processed()[0]!.args[2]).toBe(false);
    waiting.shift()!(pcmToBase64(Int16Array.of(9, 9)));
    await flush();
    expect(processed()).toHaveLength(2);
    expect(processed()[1]!.args[2]).toBe(true);
    expect(t.posted.slice(1)).toEqual([
      { type: "speech", epoch: 1, samples: Int16Array.of(9, 9) },
      { type: "answered", epoch: 1 },
    ]);
  });

  it("drops the old epoch's queue and late answer; re-enabling asks for reset", async () => {
    const waiting: ((v: unknown) => void)[] = [];
    const t = stage(() => new Promise((resolve) => waiting.push(resolve)));
    t.s.setEnabled(true);
    t.s.block(block(1));
    t.s.block(block(1));
    await flush();
    t.s.setEnabled(false);
    t.s.setEnabled(true);
    expect(t.posted.slice(1)).toEqual([
      { type: "epoch", epoch: 2, enabled: false, reset: false },
      { type: "epoch", epoch: 3, enabled: true, reset: true },
    ]);
    waiting.shift()!(pcmToBase64(Int16Array.of(1)));
    await flush();
    expect(t.posted).toHaveLength(3);
    expect(t.calls.filter((c) => c.method === "ProcessVoiceIsolation")).toHaveLength(1);
    t.s.block(block(2));
    expect(t.calls.filter((c) => c.method === "ProcessVoiceIsolation")).toHaveLength(1);
  });

  it("fails once on a backend error or overload and stops the stream", async () => {
    const t = stage(() => Promise.reject("Выделение голоса остановлено"));
    t.s.setEnabled(true);
    t.s.block(block(1));
    t.s.block(block(1));
    await flush();
    t.s.overload();
    expect(t.failures).toEqual([kIsolationFailed]);
    expect(t.calls.filter((c) => c.method === "StopVoiceIsolation").map((c) => c.args)).toEqual([[7]]);
    const o = stage(() => Promise.resolve(""));
    o.s.overload();
    o.s.processorError();
    expect(o.failures).toEqual([kIsolationOverload]);
  });
});
