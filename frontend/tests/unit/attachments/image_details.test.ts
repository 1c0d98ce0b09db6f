import { describe, expect, it } from "vitest";
import { imageDetails } from "../../../src/attachments/image_details";

describe("a picture's details", () => {
  it.each([
    [{ size: 2048, width: 640, height: 480 }, "2 КБ · 640 × 480 пикс."],
    [{ size: 1_572_864, width: 4000, height: 3000 }, "1,5 МБ · 4000 × 3000 пикс."],
    // Not loaded yet: no dimensions to tell.
    [{ size: 2048, width: 0, height: 0 }, "2 КБ"],
  ])("%o", (image, want) => {
    expect(imageDetails(image)).toBe(want);
  });
});
