import { describe, expect, it } from "vitest";
import { estimateCardHeight, placeholderShape } from "../../../src/attachments/card_height";

describe("the room of a card", () => {
  it.each([
    [{ kind: "image", name: "x" }, "image"],
    [{ kind: "", name: "photo.JPG" }, "image"],
    [{ kind: "document", name: "photo.jpg" }, "line"],
    [{ kind: "document", name: "Кружочек.mervik.mp4" }, "note"],
    [{ kind: "document", name: "clip.mp4" }, "video"],
    [{ kind: "voice", name: "v.ogg" }, "line"],
  ])("%o keeps the shape %s", (file, shape) => {
    expect(placeholderShape({ id: "a", size: 1, ...file })).toBe(shape);
  });

  it("guesses a picture's card taller than a document's, and survives a broken record", () => {
    const image = estimateCardHeight({ id: "a", kind: "image", name: "x.png" });
    const document = estimateCardHeight({ id: "a", kind: "document", name: "x.pdf" });
    expect(image - document).toBeCloseTo(240 - 20.3);
    expect(estimateCardHeight(null)).toBe(document);
  });
});
