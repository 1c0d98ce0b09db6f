import { describe, expect, it } from "vitest";
import { transferComplete, transferLabel, transferProgress } from "../../../src/attachments/transfer_label";

describe("the transfer bar's texts", () => {
  it.each([
    [{ id: "", name: "отчёт.pdf" }, "Отправка · отчёт.pdf"],
    [{ id: "", name: "" }, "Отправка файла"],
    [{ id: "a".repeat(24), name: "кот.png" }, "Скачивание · кот.png"],
    [{ id: "a".repeat(24), name: "" }, "Скачивание файла"],
  ])("label of %o", (t, want) => {
    expect(transferLabel(t)).toBe(want);
  });

  it.each([
    [{ bytes: 0, total: 2048 }, "0% · 0 Б / 2 КБ", false],
    [{ bytes: 1536, total: 2048 }, "75% · 1,5 КБ / 2 КБ", false],
    // Rounded down: 99.9% has not finished.
    [{ bytes: 2047, total: 2048 }, "99% · 2 КБ / 2 КБ", false],
    [{ bytes: 2048, total: 2048 }, "100% · 2 КБ / 2 КБ", true],
    [{ bytes: 0, total: 0 }, "0% · 0 Б / 0 Б", false],
  ])("progress of %o", (t, want, complete) => {
    expect(transferProgress(t)).toBe(want);
    expect(transferComplete(t)).toBe(complete);
  });
});
