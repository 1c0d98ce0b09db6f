import { describe, expect, it } from "vitest";
import { emojiCount, emojiScale } from "../../../src/conversation/emoji";

const kFamily = "👨\u200D👩\u200D👧\u200D👦";
const kRainbowFlag = "🏳\uFE0F\u200D🌈";
const kKissSkin = "🧑🏽\u200D❤\uFE0F\u200D💋\u200D🧑🏻";
const kEngland = "🏴\u{E0067}\u{E0062}\u{E0065}\u{E006E}\u{E0067}\u{E007F}";

describe("emojiCount", () => {
  it.each([
    { name: "one face", text: "😀", count: 1 },
    { name: "three faces", text: "😀😂🎉", count: 3 },
    { name: "spaced", text: "😀 😂 🎉", count: 3 },
    { name: "trimmed", text: "  😀 😂 \n", count: 2 },
    { name: "flag", text: "🇷🇺", count: 1 },
    { name: "two flags", text: "🇷🇺🇫🇷", count: 2 },
    { name: "keycap", text: "1\uFE0F\u20E3", count: 1 },
    { name: "keycaps without selector", text: "#\u20E3*\u20E3", count: 2 },
    { name: "tag sequence", text: kEngland, count: 1 },
    { name: "skin tone", text: "👍🏽", count: 1 },
    { name: "skin tone after selector", text: "✌\uFE0F🏿", count: 1 },
    { name: "family", text: kFamily, count: 1 },
    { name: "rainbow flag", text: kRainbowFlag, count: 1 },
    { name: "joined with modifiers", text: kKissSkin, count: 1 },
    { name: "text-style heart with selector", text: "❤\uFE0F", count: 1 },
    { name: "mixed sequences", text: `${kFamily} 🇷🇺 1\uFE0F\u20E3 👍🏽`, count: 4 },
    { name: "six", text: "😀😀😀😀😀😀", count: 6 },
    { name: "empty", text: "", count: 0 },
    { name: "spaces only", text: "   ", count: 0 },
    { name: "letter after emoji", text: "😀a", count: 0 },
    { name: "word", text: "привет", count: 0 },
    { name: "digit", text: "1", count: 0 },
    { name: "digits", text: "123", count: 0 },
    { name: "keycap base without keycap", text: "#", count: 0 },
    { name: "two spaces between", text: "😀  😂", count: 0 },
    { name: "tab between", text: "😀\t😂", count: 0 },
    { name: "punctuation", text: "😀!", count: 0 },
    { name: "lone regional indicator", text: "🇷", count: 0 },
    { name: "dangling joiner", text: "😀\u200D", count: 0 },
  ])("$name", ({ text, count }) => {
    expect(emojiCount(text)).toBe(count);
  });
});

describe("emojiScale", () => {
  it.each([
    { count: 1, scale: 2.25 },
    { count: 2, scale: 2 },
    { count: 3, scale: 1.75 },
    { count: 4, scale: 1.5 },
    { count: 5, scale: 1.25 },
    { count: 6, scale: 1 },
    { count: 7, scale: 1 },
    { count: 12, scale: 1 },
  ])("$count emoji", ({ count, scale }) => {
    expect(emojiScale("🔥".repeat(count))).toBe(scale);
    expect(emojiScale(Array(count).fill("🇷🇺").join(" "))).toBe(scale);
  });

  it.each(["", "привет 😀", "😀 ok"])("normal size for %j", (text) => {
    expect(emojiScale(text)).toBe(1);
  });
});
