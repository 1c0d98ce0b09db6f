// The sticker entries of the message menu, and the catalogue's links.
import { describe, expect, it } from "vitest";
import { stickerMenuEntries } from "../../../src/stickers/message_entries";
import { catalogName, catalogOrigin } from "../../../src/stickers/catalog";
import type { StickerPicker } from "../../../src/stickers/sticker_picker";

function host(offered: boolean, session = "s1", packs = true) {
  const opened: unknown[] = [];
  const picker = { settingsOffered: () => offered, packsOffered: () => packs, session: () => session, openFromMessage: (from: unknown, show: boolean) => opened.push([from, show]) } as unknown as StickerPicker;
  return { page: { stickers: picker, conversation: { chat: { value: "r1" } } }, opened };
}

describe("the message menu's sticker entries", () => {
  it.each([
    ["an uploaded sticker", { sticker: true, stickerId: "a".repeat(24), text: "" }, ["Добавить стикер себе в пак", "Показать пак"]],
    ["a link sticker", { sticker: true, stickerId: "", text: "https://img.example/cat.gif" }, ["Добавить стикер себе в пак"]],
    ["a plain message with a link", { sticker: false, stickerId: "", text: "https://img.example/cat.gif" }, []],
  ])("offers for %s: %j", (_name, message, labels) => {
    const { page } = host(true);
    expect(stickerMenuEntries(page, message, "m1").map((e) => e.label)).toEqual(labels);
  });

  it("offers nothing without sticker settings or offline, and opens the settings for the message", () => {
    const sticker = { sticker: true, stickerId: "a".repeat(24), text: "" };
    expect(stickerMenuEntries(host(false).page, sticker, "m1")).toEqual([]);
    expect(stickerMenuEntries(host(true, "").page, sticker, "m1")).toEqual([]);
    expect(stickerMenuEntries(host(true, "s1", false).page, sticker, "m1")).toEqual([]);
    expect(stickerMenuEntries(host(true, "s1", false).page, { sticker: true, stickerId: "", text: "https://img.example/a.png" }, "m1")).toHaveLength(1);
    const { page, opened } = host(true);
    stickerMenuEntries(page, sticker, "m1")[1]!.run();
    expect(opened).toEqual([[{ room: "r1", messageId: "m1", stickerId: "a".repeat(24), link: "" }, true]]);
  });
});

describe("the sticker catalogue", () => {
  it.each([
    ["stickers.example", "https://stickers.example"],
    ["", ""],
    ["https://stickers.example", ""],
    ["Stickers.example", ""],
    [5, ""],
  ])("takes the host %j as the origin %j", (value, origin) => {
    expect(catalogOrigin(value)).toBe(origin);
  });

  it("names the file of a catalogue link only", () => {
    const origin = "https://stickers.example";
    expect(catalogName(origin, `${origin}/files/sticker-mervik-cat-v1.apng`)).toBe("sticker-mervik-cat-v1");
    expect(catalogName(origin, `${origin}/thumbs/sticker-mervik-cat-v1.webp`)).toBe("");
    expect(catalogName("", "https://x/files/a.apng")).toBe("");
  });
});
