import { describe, expect, it } from "vitest";
import { frameCount, kMelBands, logMelFeatures } from "../../../src/transcription/features";

// Mel filter edges worked out from the HTK formula, independently of the code under test.
const top = 2595 * Math.log10(1 + 8000 / 700);
const edge = (i: number) => 700 * (10 ** ((top * i) / 65 / 2595) - 1);

describe("log-mel features", () => {
  it.each([
    [0, 0],
    [319, 0],
    [320, 1],
    [479, 1],
    [480, 2],
    [16_000, 99],
  ])("%i samples make %i frames (no padding)", (samples, frames) => {
    expect(frameCount(samples)).toBe(frames);
    expect(logMelFeatures(new Float32Array(samples)).frames).toBe(frames);
  });

  it("gives the hand-computed band energies of a constant signal", () => {
    // Under a periodic Hann window of 320 samples a constant a has X0 = 160a and X1 = -80a and
    // nothing else; bin 1 (50 Hz) falls in the first two filters only.
    const a = 0.5;
    const { data, frames } = logMelFeatures(new Float32Array(640).fill(a));
    expect(frames).toBe(3);
    const bin1 = (80 * a) ** 2;
    const [e1, e2] = [edge(1), edge(2)];
    const expected = new Array<number>(kMelBands).fill(Math.log(1e-9));
    expected[0] = Math.log(bin1 * ((e2 - 50) / (e2 - e1)));
    expected[1] = Math.log(bin1 * ((50 - e1) / (e2 - e1)));
    for (let t = 0; t < frames; t += 1) {
      for (let band = 0; band < kMelBands; band += 1) expect(data[band * frames + t]).toBeCloseTo(expected[band]!, 4);
    }
  });

  it("clamps loud bands at ln(1e9)", () => {
    const samples = new Float32Array(320);
    for (let n = 0; n < samples.length; n += 1) samples[n] = 1e6 * Math.cos((2 * Math.PI * 10 * n) / 320);
    const { data } = logMelFeatures(samples);
    expect(Math.max(...data)).toBeCloseTo(Math.log(1e9), 5);
  });
});
