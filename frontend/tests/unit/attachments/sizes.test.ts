import { describe, expect, it } from "vitest";
import { formatSize } from "../../../src/attachments/sizes";

describe("formatSize", () => {
  it.each([
    [0, "0 Б"],
    [1023, "1023 Б"],
    [1024, "1 КБ"],
    [1536, "1,5 КБ"],
    [102_400, "100 КБ"],
    [1024 * 1024 - 1, "1 МБ"],
    [104_857_600, "100 МБ"],
    [1.234 * 1024 ** 3, "1,23 ГБ"],
    [5 * 1024 ** 4, "5 ТБ"],
    [3 * 1024 ** 5, "3072 ТБ"],
    [-5, "0 Б"],
    [Number.NaN, "0 Б"],
  ])("%d bytes → %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});
