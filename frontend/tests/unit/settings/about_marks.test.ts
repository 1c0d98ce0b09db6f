import { describe, expect, it } from "vitest";
import { toggleInline, toggleLines, type InlineMark, type LineMark } from "../../../src/settings/about_marks";

// "[" and "]" in a case mark the selection.
function parse(marked: string): [string, number, number] {
  const start = marked.indexOf("[");
  const end = marked.indexOf("]") - 1;
  return [marked.replace("[", "").replace("]", ""), start, end];
}

function show(e: { text: string; start: number; end: number }): string {
  return e.text.slice(0, e.start) + "[" + e.text.slice(e.start, e.end) + "]" + e.text.slice(e.end);
}

describe("inline marks", () => {
  it.each<[string, InlineMark, string]>([
    ["a [b] c", "**", "a **[b]** c"],
    ["a **[b]** c", "**", "a [b] c"],
    ["a [] c", "*", "a *[текст]* c"],
    ["a *[b]* c", "*", "a [b] c"],
    ["a **[b]** c", "*", "a ***[b]*** c"],
    ["[x]", "~~", "~~[x]~~"],
    ["~~[x]~~", "~~", "[x]"],
  ])("%s with %s", (input, mark, expected) => {
    expect(show(toggleInline(...parse(input), mark))).toBe(expected);
  });
});

describe("line marks", () => {
  it.each<[string, LineMark, string]>([
    ["[a\nb]", "- ", "[- a\n- b]"],
    ["[- a\n- b]", "- ", "[a\nb]"],
    ["x\n[a\nb]\ny", "1. ", "x\n[1. a\n2. b]\ny"],
    ["[1. a\n2. b]", "1. ", "[a\nb]"],
    ["li[n]e", "> ", "[> line]"],
    ["[]", "## ", "## [текст]"],
    ["a\n[]", "> ", "a\n> [текст]"],
    ["[- a\nb]", "- ", "[- - a\n- b]"],
  ])("%j with %j", (input, mark, expected) => {
    expect(show(toggleLines(...parse(input), mark))).toBe(expected);
  });
});

describe("links", () => {
  it.each([
    ["https://e.org", true],
    ["http://e.org/x?y", true],
    ["ftp://e.org", false],
    ["e.org", false],
    ["https://", false],
    ["javascript:alert(1)", false],
  ])("address %s valid %s", async (address, ok) => {
    const { validAddress } = await import("../../../src/settings/about_marks");
    expect(validAddress(address)).toBe(ok);
  });

  it.each([
    ["сайт", false, "a [сайт](https://e.org) b"],
    ["[x]*", false, "a [\\[x\\]\\*](https://e.org) b"],
    ["", true, "a ![](https://e.org) b"],
  ])("inserts %j (image %s)", async (label, image, expected) => {
    const { insertLink } = await import("../../../src/settings/about_marks");
    expect(insertLink("a X b", 2, 3, label, "https://e.org", image).text).toBe(expected);
  });
});
