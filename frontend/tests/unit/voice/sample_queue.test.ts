import { describe, expect, it } from "vitest";
import { SampleQueue } from "../../../src/voice/worklets/sample_queue";

describe("SampleQueue", () => {
  it("hands samples out in order, across the ring's end, with silence when short", () => {
    const q = new SampleQueue(4);
    const out = new Float32Array(3);
    q.put([1, 2, 3]);
    q.take(out);
    q.put([4, 5, 6]);
    const got = new Float32Array(4).fill(9);
    q.take(got);
    expect([...out, ...got]).toEqual([1, 2, 3, 4, 5, 6, 0]);
    expect(q.length).toBe(0);
  });

  it("drops the oldest samples past its capacity", () => {
    const q = new SampleQueue(3);
    q.put([1, 2, 3, 4, 5]);
    const out = new Float32Array(3);
    q.take(out);
    expect([...out]).toEqual([3, 4, 5]);
    expect(q.dropped).toBe(2);
  });
});
