import { describe, expect, it } from "vitest";
import { copyText } from "../../../src/conversation/copy";
import { message as decodeMessage } from "../../../src/protocol/records";

const list = [
  decodeMessage({ id: "1", name: "Аня", text: "привет" })!,
  decodeMessage({ id: "2", name: "Борис", sticker: true, text: "https://example.com/s.png" })!,
  decodeMessage({ id: "3", name: "Аня", stickerId: "a".repeat(24) })!,
  decodeMessage({ id: "4", name: "Борис", attachment: { id: "f1", name: "отчёт.pdf" } })!,
  decodeMessage({ id: "5", name: "Аня", attachment: { id: "f2", name: "Кружочек.mervik.mp4" } })!,
  decodeMessage({
    id: "6",
    name: "Mervik",
    friendId: "00000000",
    text: "Выполнен вход в ваш аккаунт Mervik.\nIP-адрес: 1.2.3.4\nВремя: 2026-01-02 03:04:05 UTC\nУстройство: ПК",
  })!,
];

describe("copy text", () => {
  it.each([
    { name: "one text message is the text alone", ids: ["1"], want: "привет" },
    { name: "one file message is its name", ids: ["4"], want: "отчёт.pdf" },
    {
      name: "several in display order with authors",
      ids: ["5", "1", "4", "2", "3"],
      want: "Аня: привет\nБорис: [Стикер]\nАня: [Стикер]\nБорис: отчёт.pdf\nАня: Кружочек",
    },
    { name: "unknown ids are left out", ids: ["zz", "1"], want: "привет" },
  ])("$name", ({ ids, want }) => {
    expect(copyText(list, new Set(ids))).toBe(want);
  });

  it("copies the sign-in notice as it is shown, with the local time", () => {
    const text = copyText(list, new Set(["6"]));
    expect(text.split("\n")[0]).toBe("Выполнен вход в ваш аккаунт Mervik.");
    expect(text).not.toContain("UTC");
    expect(text).toContain("Устройство: ПК");
  });
});
