import { describe, expect, it } from "vitest";
import { findLinks, linkRuns } from "../../../src/conversation/links";

// Each case lists the link texts found, in order; hrefs are checked separately.
describe("findLinks", () => {
  it.each([
    // Explicit addresses.
    { text: "см. https://example.com/a?b=1#c сейчас", links: ["https://example.com/a?b=1#c"] },
    { text: "http://example.com", links: ["http://example.com"] },
    { text: "HTTPS://Example.COM/Path", links: ["HTTPS://Example.COM/Path"] },
    { text: "http://127.0.0.1:8080/x", links: ["http://127.0.0.1:8080/x"] },
    { text: "https://пример.рф/путь", links: ["https://пример.рф/путь"] },
    { text: "two: https://a.example/1 https://b.example/2", links: ["https://a.example/1", "https://b.example/2"] },
    // Explicit boundary: not after a letter, digit, "_", "@" or "/".
    { text: "xhttps://example.com", links: [] },
    { text: "1https://example.com", links: [] },
    { text: "_https://example.com", links: [] },
    { text: "@https://example.com", links: [] },
    { text: "/https://example.com", links: [] },
    { text: "(https://example.com)", links: ["https://example.com"] },
    { text: "-https://example.com", links: ["https://example.com"] },
    { text: "https://", links: [] },
    // Where an address stops.
    { text: "<https://example.com/a>", links: ["https://example.com/a"] },
    { text: '"https://example.com/a"', links: ["https://example.com/a"] },
    { text: "'https://example.com/a'", links: ["https://example.com/a"] },
    { text: "«https://example.com/a»", links: ["https://example.com/a"] },
    { text: "“https://example.com/a”", links: ["https://example.com/a"] },
    { text: "https://example.com/a\nдальше", links: ["https://example.com/a"] },
    // Trailing punctuation.
    { text: "Зайди на https://example.com/a.", links: ["https://example.com/a"] },
    { text: "https://example.com/a,", links: ["https://example.com/a"] },
    { text: "https://example.com/a!?", links: ["https://example.com/a"] },
    { text: "https://example.com/a;:", links: ["https://example.com/a"] },
    { text: "https://example.com/a…", links: ["https://example.com/a"] },
    { text: "https://example.com/a.b.", links: ["https://example.com/a.b"] },
    { text: "https://example.com/?q=a,b", links: ["https://example.com/?q=a,b"] },
    // Brackets.
    { text: "(https://example.com/a)", links: ["https://example.com/a"] },
    { text: "[https://example.com/a]", links: ["https://example.com/a"] },
    { text: "{https://example.com/a}", links: ["https://example.com/a"] },
    { text: "https://en.wikipedia.org/wiki/Foo_(bar)", links: ["https://en.wikipedia.org/wiki/Foo_(bar)"] },
    { text: "(см. https://en.wikipedia.org/wiki/Foo_(bar))", links: ["https://en.wikipedia.org/wiki/Foo_(bar)"] },
    { text: "(см. https://en.wikipedia.org/wiki/Foo_(bar)).", links: ["https://en.wikipedia.org/wiki/Foo_(bar)"] },
    { text: "[https://example.com/a[1]]", links: ["https://example.com/a[1]"] },
    { text: "(https://example.com/a])", links: ["https://example.com/a"] },
    { text: "https://example.com/a).", links: ["https://example.com/a"] },
    { text: "https://example.com/a)))", links: ["https://example.com/a"] },
    { text: "((https://example.com/a(b))).", links: ["https://example.com/a(b)"] },
    { text: "https://example.com/a(b).,)", links: ["https://example.com/a(b)"] },
    { text: "https://example.com/(a)b)", links: ["https://example.com/(a)b"] },
    // Bare domains.
    { text: "example.com", links: ["example.com"] },
    { text: "Пиши на example.com.", links: ["example.com"] },
    { text: "sub.example.co.uk/path?x=1", links: ["sub.example.co.uk/path?x=1"] },
    { text: "example.com:8443/api", links: ["example.com:8443/api"] },
    { text: "example.com:8443", links: ["example.com:8443"] },
    { text: "example.com:123456", links: ["example.com"] },
    { text: "example.com:", links: ["example.com"] },
    { text: "пример.рф", links: ["пример.рф"] },
    { text: "xn--e1afmkfd.xn--p1ai/путь", links: ["xn--e1afmkfd.xn--p1ai/путь"] },
    { text: "my-site.example", links: ["my-site.example"] },
    { text: "(example.com)", links: ["example.com"] },
    { text: "a.b", links: [] },
    { text: "1.2.3.4", links: [] },
    { text: "версия 2.10", links: [] },
    { text: `example.${"a".repeat(63)}`, links: [`example.${"a".repeat(63)}`] },
    { text: `example.${"a".repeat(64)}`, links: [] },
    { text: "example.com5", links: [] },
    // Bare boundary: not after a letter, mark, digit, "_", ".", "@", "/" or "-".
    { text: "me@example.com", links: [] },
    { text: "first.last@example.com", links: [] },
    { text: "_example.com", links: [] },
    { text: "-example.com", links: [] },
    { text: ".example.com", links: [] },
    { text: "/example.com", links: [] },
    { text: "x\u0301example.com", links: ["x\u0301example.com"] },
    { text: "x\u0301https://example.com", links: ["https://example.com"] },
    { text: "a.-b.com", links: [] },
    { text: "a.b.c", links: [] },
    // A bare domain inside an explicit address is part of it, not a second link.
    { text: "https://example.com/see/other.org", links: ["https://example.com/see/other.org"] },
    { text: "", links: [] },
  ])("$text", ({ text, links }) => {
    const found = findLinks(text);
    expect(found.map((l) => l.text)).toEqual(links);
    for (const link of found) expect(text.slice(link.start, link.end)).toBe(link.text);
  });

  it.each([
    { text: "https://example.com/a", href: "https://example.com/a" },
    { text: "http://example.com", href: "http://example.com" },
    { text: "example.com.", href: "https://example.com" },
    { text: "пример.рф/x", href: "https://пример.рф/x" },
    { text: "example.com:8443/api", href: "https://example.com:8443/api" },
  ])("href of $text", ({ text, href }) => {
    expect(findLinks(text).map((l) => l.href)).toEqual([href]);
  });

  it("rejects a malformed IDNA label that the address parser refuses", () => {
    expect(findLinks("xn--a.xn--zz")).toEqual([]);
  });
});

describe("linkRuns", () => {
  it.each([
    { text: "нет ссылок", runs: [{ text: "нет ссылок" }] },
    {
      text: "(см. example.com).",
      runs: [{ text: "(см. " }, { text: "example.com", href: "https://example.com" }, { text: ")." }],
    },
    {
      text: "https://a.example и b.example",
      runs: [
        { text: "https://a.example", href: "https://a.example" },
        { text: " и " },
        { text: "b.example", href: "https://b.example" },
      ],
    },
  ])("$text", ({ text, runs }) => {
    const got = linkRuns(text);
    expect(got).toEqual(runs);
    expect(got.map((r) => r.text).join("")).toBe(text);
  });
});
