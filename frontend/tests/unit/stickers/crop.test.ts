// The crop frame: integer bounds inside the picture, the least side, keyboard moves and resizes,
// and the confirming button's text.
import { describe, expect, it } from "vitest";
import { cropArgument, cropButtonText, keyed, minSide, normalised, wholeRect } from "../../../src/stickers/crop";

describe("the sticker crop frame", () => {
  it.each([
    // [key, shift, from, to] on a 200 × 50 picture (steps 2 and 1 pixels, least sides 8 and 2)
    ["ArrowRight", false, [0, 0, 100, 50], [2, 0, 102, 50]],
    ["ArrowLeft", false, [0, 0, 100, 50], [0, 0, 100, 50]],
    ["ArrowDown", false, [10, 0, 20, 40], [10, 1, 20, 41]],
    ["ArrowRight", false, [150, 0, 200, 50], [150, 0, 200, 50]],
    ["ArrowLeft", true, [0, 0, 100, 50], [0, 0, 98, 50]],
    ["ArrowLeft", true, [0, 0, 9, 50], [0, 0, 8, 50]],
    ["ArrowLeft", true, [0, 0, 8, 50], [0, 0, 8, 50]],
    ["ArrowUp", true, [0, 10, 8, 12], [0, 10, 8, 12]],
    ["ArrowRight", true, [0, 0, 199, 50], [0, 0, 200, 50]],
  ] as const)("%s (shift %s) takes %j to %j", (key, shift, from, to) => {
    const [left, top, right, bottom] = from;
    const r = keyed({ left, top, right, bottom }, key, shift, 200, 50)!;
    expect([r.left, r.top, r.right, r.bottom]).toEqual(to);
  });

  it("ignores other keys and keeps every frame sound", () => {
    expect(keyed(wholeRect(10, 10), "Enter", false, 10, 10)).toBeNull();
    expect(minSide(10)).toBe(1);
    expect(minSide(1000)).toBe(40);
    expect(normalised({ left: -5.4, top: 3.6, right: 500, bottom: 4 }, 100, 100)).toEqual({ left: 0, top: 4, right: 100, bottom: 8 });
    expect(normalised({ left: 99, top: 0, right: 99, bottom: 1 }, 100, 100)).toEqual({ left: 96, top: 0, right: 100, bottom: 4 });
  });

  it("names the button and the crop by what is asked", () => {
    const whole = wholeRect(300, 200);
    const part = { left: 10, top: 0, right: 300, bottom: 200 };
    expect(cropButtonText(whole, 300, 200, false)).toBe("Добавить целиком");
    expect(cropButtonText(part, 300, 200, false)).toBe("Обрезать и добавить");
    expect(cropButtonText(whole, 300, 200, true)).toBe("Сохранить");
    expect(cropArgument(whole, 300, 200)).toEqual([]);
    expect(cropArgument(part, 300, 200)).toEqual([10, 0, 300, 200]);
  });
});
