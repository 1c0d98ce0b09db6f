import { describe, expect, it } from "vitest";
import { isCompressibleImage, isGifFile, isImageFile } from "../../../../src/attachments/send/detect";

describe("what a chosen file is", () => {
  it.each([
    // name, type, image, gif, compressed
    ["a.png", "image/png", true, false, true],
    ["a.bin", "image/webp", true, false, true],
    ["a.png", "application/pdf", false, false, false],
    ["anim.gif", "image/gif", true, true, false],
    ["anim.GIF", "", true, true, false],
    ["photo.JPEG", "", true, false, true],
    ["icon.ico", "", true, false, true],
    ["v.svg", "", true, false, true],
    ["pic.avif", "", true, false, true],
    ["pic.bmp", "", true, false, true],
    ["doc.pdf", "", false, false, false],
    ["png", "", false, false, false],
    ["clip.mp4", "video/mp4", false, false, false],
  ])("%j of type %j: image %s, GIF %s, compressed %s", (name, type, image, gif, compressed) => {
    const file = { name, type, size: 1 };
    expect(isImageFile(file)).toBe(image);
    expect(isGifFile(file)).toBe(gif);
    expect(isCompressibleImage(file)).toBe(compressed);
  });
});
