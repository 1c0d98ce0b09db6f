import { describe, expect, it } from "vitest";
import { clockText } from "../../../src/voice_messages/clock";
import { decodedBars, decorativeWave, levelOf, peaksOver, scrolled } from "../../../src/voice_messages/wave";

describe("levelOf", () => {
  it.each([
    { name: "silence", samples: new Float32Array(2048), level: 0 },
    { name: "a quiet constant", samples: new Float32Array(2048).fill(0.01), level: Math.sqrt(0.03) },
    { name: "a square wave at full scale is capped", samples: Float32Array.from({ length: 2048 }, (_, i) => (i % 2 ? 1 : -1)), level: 1 },
    { name: "a half-scale square", samples: Float32Array.from({ length: 2048 }, (_, i) => (i % 2 ? 0.25 : -0.25)), level: Math.min(1, Math.sqrt(0.75)) },
    { name: "nothing", samples: new Float32Array(0), level: 0 },
  ])("$name", ({ samples, level }) => {
    expect(levelOf(samples)).toBeCloseTo(level, 6);
  });
});

describe("the scrolling wave", () => {
  it("keeps the newest 56 levels, oldest first", () => {
    let wave: number[] = [];
    for (let i = 0; i < 60; i++) wave = scrolled(wave, i);
    expect(wave).toHaveLength(56);
    expect(wave[0]).toBe(4);
    expect(wave[55]).toBe(59);
  });
});

describe("peaksOver", () => {
  it("takes the highest level of each bar's span of the duration", () => {
    const levels = [
      { at: 0.1, level: 0.2 },
      { at: 0.2, level: 0.9 },
      { at: 1.5, level: 0.4 },
      { at: 3.9, level: 0.6 },
    ];
    const bars = peaksOver(levels, 4, 4);
    expect(bars).toEqual([0.9, 0.4, 0.4, 0.6]);
  });

  it("puts late levels into the last bar and gives zeros without levels", () => {
    expect(peaksOver([{ at: 5, level: 0.7 }], 4, 2)).toEqual([0, 0.7]);
    expect(peaksOver([], 4, 3)).toEqual([0, 0, 0]);
    expect(peaksOver([{ at: 0, level: 1 }], 0, 2)).toEqual([0, 0]);
  });
});

describe("decodedBars", () => {
  it("is the square root of each part's RMS over the largest", () => {
    // Four parts of 100 samples at constant amplitudes 0.1, 0.4, 0.2 and 0.
    const samples = new Float32Array(400);
    [0.1, 0.4, 0.2, 0].forEach((a, part) => samples.fill(a, part * 100, part * 100 + 100));
    const bars = decodedBars(samples, 4);
    expect(bars.map((b) => Number(b.toFixed(6)))).toEqual([0.5, 1, Number(Math.sqrt(0.5).toFixed(6)), 0]);
  });

  it("divides by at least 0.001, so near silence stays low", () => {
    const bars = decodedBars(new Float32Array(560).fill(0.00001), 56);
    expect(Math.max(...bars)).toBeCloseTo(0.1, 6);
  });

  it("has 56 bars by default, decorative ones too", () => {
    expect(decodedBars(new Float32Array(10))).toHaveLength(56);
    expect(decorativeWave()).toHaveLength(56);
  });
});

describe("clockText", () => {
  it.each([
    [0, "0:00"],
    [9.99, "0:09"],
    [61, "1:01"],
    [600, "10:00"],
    [null, "–:––"],
    [Infinity, "–:––"],
    [NaN, "–:––"],
  ])("%s → %s", (seconds, text) => {
    expect(clockText(seconds)).toBe(text);
  });
});
