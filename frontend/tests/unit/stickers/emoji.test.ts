import { describe, expect, it } from "vitest";
import { kPickerEmoji } from "../../../src/stickers/emoji_list";
import { insertEmoji, limitText } from "../../../src/stickers/insert";
import { nextCell, nextTab } from "../../../src/stickers/tabs";

describe("the emoji list", () => {
  it("holds each emoji once, with a name, in the picker's order", () => {
    const emoji = kPickerEmoji.map((e) => e.emoji);
    expect(new Set(emoji).size).toBe(emoji.length);
    expect(emoji.slice(0, 5)).toEqual(["😂", "❤️", "🤣", "😍", "🥰"]);
    expect(emoji.slice(-3)).toEqual(["🍕", "🐱", "🐶"]);
    expect(kPickerEmoji.every((e) => /^[А-ЯЁа-яё][А-ЯЁа-яё -]*$/u.test(e.name))).toBe(true);
  });
});

describe("inserting an emoji", () => {
  it.each([
    ["into an empty draft", "", 0, 0, { ok: true, text: "🔥", caret: 2 }],
    ["at the caret", "ab", 1, 1, { ok: true, text: "a🔥b", caret: 3 }],
    ["over the selection", "abcd", 1, 3, { ok: true, text: "a🔥d", caret: 3 }],
    ["over a selection made backwards", "abcd", 3, 1, { ok: true, text: "a🔥d", caret: 3 }],
    ["past the end", "ab", 9, 9, { ok: true, text: "ab🔥", caret: 4 }],
  ])("%s", (_, text, start, end, result) => {
    expect(insertEmoji(text, start, end, "🔥", 2000)).toEqual(result);
  });

  it("refuses a draft of 1,999 characters with the length notice", () => {
    const text = "а".repeat(1999);
    expect(insertEmoji(text, 1999, 1999, "😂", 2000)).toEqual({ ok: false, notice: "Сообщение может содержать до 2000 символов." });
    expect(limitText(2000)).toBe("Сообщение может содержать до 2000 символов.");
  });

  it("lets an emoji fill the draft exactly, or replace a selection of a full draft", () => {
    expect(insertEmoji("а".repeat(1998), 1998, 1998, "😂", 2000).ok).toBe(true);
    const full = "а".repeat(2000);
    expect(insertEmoji(full, 0, 2, "😂", 2000)).toEqual({ ok: true, text: "😂" + "а".repeat(1998), caret: 2 });
  });
});

describe("keyboard moves", () => {
  it.each([
    ["ArrowRight", "emoji", "stickers"],
    ["ArrowRight", "stickers", "emoji"],
    ["ArrowLeft", "emoji", "stickers"],
    ["Home", "stickers", "emoji"],
    ["End", "emoji", "stickers"],
    ["a", "emoji", null],
  ])("%s from the %s tab", (key, from, to) => {
    expect(nextTab(["emoji", "stickers"], from, key)).toBe(to);
  });

  it.each([
    ["ArrowRight", 0, 1],
    ["ArrowDown", 1, 9],
    ["ArrowUp", 9, 1],
    ["ArrowUp", 3, 3],
    ["ArrowDown", 112, 112],
    ["ArrowLeft", 0, 0],
    ["End", 4, 116],
    ["Home", 40, 0],
    ["Enter", 4, null],
  ])("%s from cell %i of a grid of 117 by 8", (key, from, to) => {
    expect(nextCell(117, 8, from, key)).toBe(to);
  });
});
