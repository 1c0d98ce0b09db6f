import { describe, expect, it } from "vitest";
import { SpeakingDetector, framePower, kVoicedPower } from "../../../src/voice/speaking";

const loud = kVoicedPower * 2;

function feed(detector: SpeakingDetector, frames: [number, number][]): boolean[] {
  return frames.map(([power, p]) => detector.frame(power, p));
}

describe("SpeakingDetector", () => {
  it("starts after six voiced frames in a row", () => {
    const d = new SpeakingDetector();
    expect(feed(d, Array(6).fill([loud, 0.9]))).toEqual([false, false, false, false, false, true]);
  });

  it("needs both power and a high probability", () => {
    const d = new SpeakingDetector();
    feed(d, Array(10).fill([loud, 0.65]));
    feed(d, Array(10).fill([kVoicedPower, 0.99]));
    expect(d.speaking).toBe(false);
  });

  it("restarts a broken run", () => {
    const d = new SpeakingDetector();
    const got = feed(d, [...Array(5).fill([loud, 0.9]), [0, 0], ...Array(5).fill([loud, 0.9])]);
    expect(got.some(Boolean)).toBe(false);
  });

  it("holds 22 frames, and two voiced frames keep it going", () => {
    const d = new SpeakingDetector();
    feed(d, Array(6).fill([loud, 0.9]));
    const quiet = feed(d, Array(22).fill([0, 0]));
    expect(quiet.slice(0, 21).every(Boolean)).toBe(true);
    expect(quiet[21]).toBe(false);
    const d2 = new SpeakingDetector();
    feed(d2, Array(6).fill([loud, 0.9]));
    feed(d2, Array(20).fill([0, 0]));
    feed(d2, [[loud, 0.9], [loud, 0.9]]);
    expect(feed(d2, Array(21).fill([0, 0])).every(Boolean)).toBe(true);
  });

  it("measures a frame's power", () => {
    expect(framePower(new Float32Array(480).fill(0.5))).toBeCloseTo(120, 9);
  });
});
