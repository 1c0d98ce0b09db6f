import { describe, expect, it } from "vitest";
import { joinSound } from "../../../src/voice/join_sound";

describe("the join sound", () => {
  it.each([48000, 44100])("lasts 280 ms at %d Hz, starts silent and never clips", (rate) => {
    const s = joinSound(rate);
    expect(s.length).toBe(Math.round(rate * 0.12) + Math.round(rate * 0.16));
    expect(s[0]).toBe(0);
    const peak = s.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
    expect(peak).toBeGreaterThan(0.2);
    expect(peak).toBeLessThan(1);
  });
});
