import { describe, expect, it } from "vitest";
import { fromBase64, kFrameBytes, packFrame, toBase64, toInt16, unpackFrame } from "../../../src/voice/frame";

function capture(f: (i: number) => number): Float32Array {
  return Float32Array.from({ length: 960 }, (_, i) => f(i));
}

describe("direct frames", () => {
  it("writes the sequence big-endian and each pair's mean little-endian", () => {
    const bytes = packFrame(0x01020304, capture((i) => (i < 2 ? 0.5 : i < 4 ? [1, -0.5][i - 2]! : i === 958 ? -1 : i === 959 ? -1 : 0)));
    expect(bytes.length).toBe(964);
    expect([...bytes.subarray(0, 4)]).toEqual([1, 2, 3, 4]);
    const view = new DataView(bytes.buffer);
    expect(view.getInt16(4, true)).toBe(Math.round(0.5 * 32767));
    expect([bytes[4], bytes[5]]).toEqual([0x00, 0x40]); // 16384 little-endian
    expect(view.getInt16(6, true)).toBe(Math.round(0.25 * 32767));
    expect(view.getInt16(4 + 2 * 479, true)).toBe(-32767);
  });

  it.each([
    [2, 32767],
    [-3, -32767],
    [0.25, 8192],
    [-0.0000001, 0],
    [Number.NaN, 0],
  ])("clamps and rounds %s to %s", (value, want) => {
    expect(toInt16(value) + 0).toBe(want);
  });

  it("wraps the sequence number and refuses a short capture", () => {
    expect([...packFrame(2 ** 32 + 5, capture(() => 0)).subarray(0, 4)]).toEqual([0, 0, 0, 5]);
    expect(() => packFrame(0, new Float32Array(480))).toThrow(RangeError);
  });

  it("reads back what it wrote through Base64, and drops other lengths", () => {
    const samples = capture((i) => Math.sin(i / 7) * 0.8);
    const text = toBase64(packFrame(4_000_000_000, samples));
    const frame = unpackFrame(fromBase64(text)!)!;
    expect(frame.sequence).toBe(4_000_000_000);
    for (let i = 0; i < 480; i++) expect(frame.samples[i]).toBeCloseTo((samples[2 * i]! + samples[2 * i + 1]!) / 2, 4);
    expect(unpackFrame(new Uint8Array(kFrameBytes - 1))).toBeNull();
    expect(unpackFrame(new Uint8Array(kFrameBytes + 1))).toBeNull();
    expect(fromBase64("not base64!")).toBeNull();
  });
});
