import { describe, expect, it } from "vitest";
import { aboutCounter, aboutTooLong, renderAbout } from "../../../src/settings/about";

describe("description rendering", () => {
  it.each<[string, string, RegExp, RegExp | null]>([
    ["raw HTML is text", "<b>x</b><script>alert(1)</script>", /&lt;b&gt;x&lt;\/b&gt;/, /<script|<b>/],
    ["https link", "[a](https://e.org/x)", /<a href="https:\/\/e.org\/x">a<\/a>/, null],
    ["javascript link stays text", "[a](javascript:alert(1))", /\[a\]\(javascript/, /<a /],
    ["relative link stays text", "[a](/x)", /\[a\]\(\/x\)/, /<a /],
    ["image becomes a link", "![кот](https://e.org/c.png)", /<a href="https:\/\/e.org\/c.png"[^>]*>кот<\/a>/, /<img/],
    ["unnamed image", "![](https://e.org/c.png)", />Открыть изображение<\/a>/, /<img/],
    ["bold", "**x**", /<strong>x<\/strong>/, null],
  ])("%s", (_label, text, has, hasNot) => {
    const html = renderAbout(text);
    expect(html).toMatch(has);
    if (hasNot) expect(html).not.toMatch(hasNot);
  });

  it.each([
    ["", "0 / 4000", false],
    ["a".repeat(4000), "4000 / 4000", false],
    ["a".repeat(4001), "4001 / 4000", true],
    ["😀".repeat(4000), "4000 / 4000", false],
  ])("counts characters", (text, counter, tooLong) => {
    expect(aboutCounter(text)).toBe(counter);
    expect(aboutTooLong(text)).toBe(tooLong);
  });
});
