import { describe, expect, it } from "vitest";
import { NoiseGate, gateThreshold, isSpeech, kHoldFrames, kLookahead } from "../../../src/voice/gate";

const frame = (level: number) => new Float32Array(480).fill(level);

describe("gate thresholds", () => {
  it("turns the noise floor in dB into an amplitude", () => {
    expect(gateThreshold(-20)).toBeCloseTo(0.1, 12);
    expect(gateThreshold(-60)).toBeCloseTo(0.001, 12);
  });

  // level, probability, open → speech (threshold 0.1)
  const cases = [
    [0.1, 0.3, false, true],
    [0.099, 0.9, false, false],
    [0.5, 0.29, false, false],
    [0.05, 0.18, true, true],
    [0.049, 0.9, true, false],
    [0.5, 0.17, true, false],
  ] as const;
  it.each(cases)("level %s, probability %s, open %s → %s", (level, p, open, want) => {
    expect(isSpeech(level, p, 0.1, open)).toBe(want);
  });
});

describe("NoiseGate", () => {
  it("lets speech through 40 ms late, ramping up from silence", () => {
    const gate = new NoiseGate(0.1);
    const outs = [0.2, 0.2, 0.2, 0.2, 0.2].map((v) => gate.process(frame(v), 0.9));
    for (let i = 0; i < kLookahead; i++) expect(outs[i]!.every((s) => s === 0)).toBe(true);
    // The first speech frame leaves with the envelope of the frame that is playing out.
    const fifth = outs[kLookahead]!;
    expect(fifth[0]).toBeGreaterThan(0.19);
    expect(fifth[479]).toBeCloseTo(0.2 * gate.gain, 6);
    expect(gate.open).toBe(true);
  });

  it("holds across a pause, then closes", () => {
    const gate = new NoiseGate(0.1);
    gate.process(frame(0.2), 0.9);
    for (let i = 0; i < kHoldFrames - 1; i++) {
      gate.process(frame(0), 0);
      expect(gate.open).toBe(true);
    }
    gate.process(frame(0), 0);
    expect(gate.open).toBe(false);
    const before = gate.gain;
    gate.process(frame(0), 0);
    expect(gate.gain).toBeCloseTo(before * 0.65, 9);
  });

  it("stays closed on loud noise the speech model rejects, and on quiet speech", () => {
    const gate = new NoiseGate(gateThreshold(-30));
    for (let i = 0; i < 20; i++) gate.process(frame(0.5), 0.1);
    for (let i = 0; i < 20; i++) gate.process(frame(0.02), 0.95);
    expect(gate.open).toBe(false);
    expect(gate.gain).toBe(0);
  });

  it("follows a threshold changed while running", () => {
    const gate = new NoiseGate(0.5);
    gate.process(frame(0.2), 0.9);
    expect(gate.open).toBe(false);
    gate.threshold = 0.1;
    gate.process(frame(0.2), 0.9);
    expect(gate.open).toBe(true);
  });
});
