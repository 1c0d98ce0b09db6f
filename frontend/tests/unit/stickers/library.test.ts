import { describe, expect, it } from "vitest";
import { byUse, collections, frequent, kMineCollection, packCollection, pickerCollections } from "../../../src/stickers/collections";
import { counted, emptyLibrary, readLibrary, usageKey, withLink, withoutLink, type StickerLibrary } from "../../../src/stickers/library";
import { readOwnedPacks, readFriendPacks } from "../../../src/stickers/packs";

const a = "https://example.org/a.png";
const b = "https://example.org/b.gif";
const c = "https://example.org/c.webp";

describe("reading the library", () => {
  it.each([
    ["nothing", undefined, emptyLibrary()],
    ["a number", 5, emptyLibrary()],
    ["an older plain list", [a, "", 3, a, b], { stickers: [a, b], packs: {}, usage: {} }],
    [
      "a library with bad entries",
      {
        stickers: [a, null],
        packs: { cats: ["x.apng", 1], "": [], dogs: "all" },
        usage: { [usageKey("mine", a)]: 3, [usageKey("mine", b)]: 0, [usageKey("mine", c)]: 1.5, "[\"mine\"]": 2, "not json": 4, [usageKey("", a)]: 1 },
      },
      { stickers: [a], packs: { cats: ["x.apng"] }, usage: { [usageKey("mine", a)]: 3 } },
    ],
  ])("%s", (_, stored, library) => {
    expect(readLibrary(stored)).toEqual(library);
  });

  it("counts sends and edits links without changing the input", () => {
    const start = readLibrary({ stickers: [a] });
    const once = counted(start, "mine", a);
    expect(counted(once, "mine", a).usage).toEqual({ [usageKey("mine", a)]: 2 });
    expect(start.usage).toEqual({});
    expect(withLink(start, a)).toBe(start);
    expect(withLink(start, b).stickers).toEqual([a, b]);
    expect(withoutLink(start, a).stickers).toEqual([]);
  });
});

describe("collections", () => {
  const uploaded = [
    { id: "u1", packId: "" },
    { id: "u2", packId: "p1" },
    { id: "u3", packId: "gone" },
  ];
  const packs = [{ id: "p1", title: "Коты", urls: [c] }];

  it("puts uploaded stickers without a listed pack and the library's links in «Мои стикеры»", () => {
    const all = collections(readLibrary({ stickers: [a, b] }), uploaded, packs);
    expect(all.map((x) => [x.id, x.title, x.stickers.map((s) => s.key)])).toEqual([
      [kMineCollection, "Мои стикеры", ["u1", "u3", a, b]],
      [packCollection("p1"), "Коты", ["u2", c]],
    ]);
    expect(all[1]!.stickers[1]!.source).toEqual({ kind: "link", link: c, packId: "p1" });
    expect(all[0]!.stickers[2]!.source).toEqual({ kind: "link", link: a, packId: "" });
  });

  it("a sticker sent five times comes first in «Часто используемые»", () => {
    let library: StickerLibrary = readLibrary({ stickers: [a, b] });
    library = counted(library, kMineCollection, a);
    library = counted(library, packCollection("p1"), "u2");
    library = counted(library, packCollection("p1"), "u2");
    for (let i = 0; i < 5; i++) library = counted(library, kMineCollection, b);
    const all = collections(library, uploaded, packs);
    expect(frequent(library, all).stickers.map((s) => s.key)).toEqual([b, "u2", a]);
    const shown = pickerCollections(library, all);
    expect(shown.map((x) => x.title)).toEqual(["Часто используемые", "Мои стикеры", "Коты"]);
    // Inside a collection: most sent first, ties in collection order.
    expect(byUse(library, all[0]!.stickers).map((s) => s.key)).toEqual([b, a, "u1", "u3"]);
  });

  it("takes an imported pack's own files besides the buffer's, each once", () => {
    const all = collections(emptyLibrary(), uploaded, [{ id: "p1", title: "Коты", urls: [c], files: ["f9", "u2"] }]);
    expect(all[1]!.stickers.map((s) => s.key)).toEqual(["u2", "f9", c]);
    expect(all[1]!.stickers[1]!.source).toEqual({ kind: "uploaded", stickerId: "f9" });
  });

  it("lists no empty collection and no frequent one without sends", () => {
    const all = collections(emptyLibrary(), [], [{ id: "p9", title: "Пусто", urls: [] }]);
    expect(pickerCollections(emptyLibrary(), all)).toEqual([]);
  });

  it("reads owned packs defensively", () => {
    expect(readOwnedPacks({ owned: [{ id: "p1", title: "Коты", urls: [a, a, 4] }, { id: "" }, { id: "p1", title: "again" }, null], friends: [] })).toEqual([
      { id: "p1", title: "Коты", urls: [a], files: [], public: false, sharedWith: [], imported: false, canUpdate: false, author: "" },
    ]);
    expect(readOwnedPacks(null)).toEqual([]);
    // The friends' list leaves out what the account already owns or imported.
    const answer = {
      owned: [
        {
          id: "p1",
          title: "Коты",
          imported: true,
          author: "Анна",
          canUpdate: true,
          sharedWith: ["f1", 3],
          preview: { files: [{ id: "s1", kind: "sticker" }, { id: "x", kind: "file" }, null, { id: "s1", kind: "sticker" }] },
        },
      ],
      friends: [{ id: "p1", title: "Коты" }, { id: "p2", title: "Псы", author: "Борис", public: true }, { id: "p3", imported: true }],
    };
    expect(readOwnedPacks(answer)[0]).toMatchObject({ imported: true, author: "Анна", canUpdate: true, sharedWith: ["f1"], files: ["s1"] });
    expect(readFriendPacks(answer).map((p) => [p.id, p.author, p.public])).toEqual([["p2", "Борис", true]]);
  });
});
