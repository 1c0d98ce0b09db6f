import { describe, expect, it } from "vitest";
import { compressImage, encodingsFor, imageFileName, kImageLimitBytes, nextSide, scaledSize, type ImageEncoding, type ImageSource } from "../../../../src/attachments/send/image_plan";
import { kSendTexts } from "../../../../src/attachments/send/texts";

// An image whose encodings shrink with the pixel count and the quality, like a photo does.
// It records every drawing so a test sees the sizes asked for.
function fakeImage(width: number, height: number, opaque: boolean, bytesPerPixel: (e: ImageEncoding) => number, fixed = 0) {
  const drawn: { width: number; height: number }[] = [];
  const encoded: { side: number; encoding: ImageEncoding; size: number }[] = [];
  const source: ImageSource = {
    width,
    height,
    async draw(w, h) {
      drawn.push({ width: w, height: h });
      return {
        opaque,
        async encode(encoding) {
          const size = fixed > 0 ? fixed : Math.ceil(w * h * bytesPerPixel(encoding));
          encoded.push({ side: Math.max(w, h), encoding, size });
          return new Blob([new Uint8Array(size)], { type: encoding.type });
        },
      };
    },
  };
  return { source, drawn, encoded };
}

const photo = (e: ImageEncoding) => (e.type === "image/jpeg" ? e.quality * 0.4 : 3);

describe("image compression decisions", () => {
  it.each([
    [true, [{ type: "image/jpeg", quality: 0.86 }, { type: "image/jpeg", quality: 0.72 }, { type: "image/jpeg", quality: 0.58 }]],
    [false, [{ type: "image/png" }]],
  ])("an image that is opaque=%s is encoded as %j", (opaque, encodings) => {
    expect(encodingsFor(opaque)).toEqual(encodings);
  });

  it.each([
    // side, size, next
    [2048, 409_600, Math.floor(2048 * 0.9 * 0.5)],
    [1000, 102_401, Math.floor(1000 * 0.9 * Math.sqrt(102_400 / 102_401))],
    [100, 10_240_000, 9],
  ])("after %d px gave %d bytes the next side is %d", (side, size, next) => {
    expect(nextSide(side, size)).toBe(next);
  });

  it.each([
    [4000, 3000, 2048, 2048, 1536],
    [3000, 4000, 2048, 1536, 2048],
    [800, 600, 2048, 800, 600],
    [5000, 1, 2048, 2048, 1],
  ])("%d×%d within %d px is %d×%d", (w, h, longest, ew, eh) => {
    expect(scaledSize(w, h, longest)).toEqual({ width: ew, height: eh });
  });

  it.each([
    ["отпуск.heic", true, "отпуск.png"],
    ["photo.jpeg", false, "photo.jpg"],
    ["archive.tar.png", false, "archive.tar.jpg"],
    ["", false, "Изображение.jpg"],
    [".png", true, "Изображение.png"],
    ["без расширения", true, "без расширения.png"],
  ])("%j sent as PNG=%s is named %j", (original, png, name) => {
    expect(imageFileName(original, png)).toBe(name);
  });

  it("shortens a long name by whole characters to 255 bytes of UTF-8", () => {
    const name = imageFileName("я".repeat(200) + ".png", false);
    expect(new TextEncoder().encode(name).length).toBeLessThanOrEqual(255);
    expect(name).toBe("я".repeat(125) + ".jpg");
  });
});

describe("the compression loop", () => {
  it("keeps a transparent image as PNG", async () => {
    const { source, encoded } = fakeImage(300, 200, false, () => 1);
    const result = await compressImage(source);
    expect(result.png).toBe(true);
    expect(result.blob.type).toBe("image/png");
    expect(encoded.map((e) => e.encoding.type)).toEqual(["image/png"]);
  });

  it("sends an opaque 4000×3000 photo as a JPEG of at most 2048 px and 100 KiB", async () => {
    const { source, drawn, encoded } = fakeImage(4000, 3000, true, photo);
    const result = await compressImage(source);
    expect(result.png).toBe(false);
    expect(result.blob.type).toBe("image/jpeg");
    expect(result.blob.size).toBeLessThanOrEqual(kImageLimitBytes);
    expect(Math.max(result.width, result.height)).toBeLessThanOrEqual(2048);
    expect(drawn[0]).toEqual({ width: 2048, height: 1536 });
    // Every round tries the three qualities in order; a round that fits stops there.
    const rounds = drawn.length;
    expect(rounds).toBeGreaterThan(1);
    for (let r = 0; r < rounds - 1; r++) {
      const tries = encoded.slice(r * 3, r * 3 + 3);
      expect(tries.map((t) => t.encoding)).toEqual(encodingsFor(true));
      expect(tries.every((t) => t.size > kImageLimitBytes)).toBe(true);
      // The next round's side follows from the last (smallest) encoding of this one.
      const next = Math.max(drawn[r + 1]!.width, drawn[r + 1]!.height);
      expect(next).toBe(nextSide(tries[2]!.side, tries[2]!.size));
    }
  });

  it("takes the first quality that fits", async () => {
    // 0.86 is too big at 300×300, 0.72 fits.
    const { source, encoded } = fakeImage(300, 300, true, (e) => (e.type === "image/jpeg" && e.quality > 0.8 ? 2 : 1));
    const result = await compressImage(source);
    expect(encoded.map((e) => (e.encoding.type === "image/jpeg" ? e.encoding.quality : 0))).toEqual([0.86, 0.72]);
    expect(result.width).toBe(300);
  });

  it("fails with the image text when nothing ever fits", async () => {
    const { source, drawn } = fakeImage(10, 10, true, () => 0, kImageLimitBytes + 1);
    await expect(compressImage(source)).rejects.toBe(kSendTexts.imageUnreadable);
    // It shrank down to a single pixel and gave up there.
    expect(drawn.at(-1)).toEqual({ width: 1, height: 1 });
  });
});
