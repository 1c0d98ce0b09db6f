import { describe, expect, it } from "vitest";
import { chooseAvatarText, cropSquare, kAvatarTooLarge } from "../../../src/settings/avatar_encode";

describe("avatar quality rule", () => {
  // Sizes of the Base64 text at each quality.
  it.each<[string, Record<number, number>, number | null]>([
    ["first fits", { 0.9: 63_999, 0.8: 10, 0.7: 10, 0.5: 10 }, 0.9],
    ["exactly the limit is too long", { 0.9: 64_000, 0.8: 50_000, 0.7: 10, 0.5: 10 }, 0.8],
    ["third", { 0.9: 90_000, 0.8: 70_000, 0.7: 1, 0.5: 1 }, 0.7],
    ["last", { 0.9: 90_000, 0.8: 80_000, 0.7: 70_000, 0.5: 60_000 }, 0.5],
    ["none", { 0.9: 90_000, 0.8: 80_000, 0.7: 70_000, 0.5: 64_001 }, null],
  ])("%s", (_label, sizes, chosen) => {
    const tried: number[] = [];
    const encode = (q: number) => {
      tried.push(q);
      return "A".repeat(sizes[q]!);
    };
    if (chosen === null) {
      expect(() => chooseAvatarText(encode)).toThrow(kAvatarTooLarge);
      expect(tried).toEqual([0.9, 0.8, 0.7, 0.5]);
    } else {
      expect(chooseAvatarText(encode).length).toBe(sizes[chosen]);
      expect(tried[tried.length - 1]).toBe(chosen);
    }
  });
});

describe("crop square", () => {
  it.each([
    [400, 200, 100, 0.5, 0.5, { sx: 100, sy: 0, side: 200 }],
    [400, 200, 200, 0, 0, { sx: 0, sy: 0, side: 100 }],
    [400, 200, 200, 1, 1, { sx: 300, sy: 100, side: 100 }],
    [300, 300, 50, 0.5, 0.5, { sx: 0, sy: 0, side: 300 }], // zoom below 100 is 100
    [400, 400, 800, 2, -1, { sx: 300, sy: 0, side: 100 }], // zoom above 400 is 400, place clamped
  ])("%ix%i at %i%%", (w, h, zoom, x, y, crop) => {
    expect(cropSquare(w, h, zoom, x, y)).toEqual(crop);
  });
});
