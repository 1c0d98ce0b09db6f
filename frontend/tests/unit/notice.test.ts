import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Notice, kNoticeMs, noticeText } from "../../src/notice";

describe("noticeText", () => {
  const named = (name: string, message = "raw") => Object.assign(new Error(message), { name });
  it.each([
    { error: "Требуется повторный вход в Mervik", text: "Требуется повторный вход в Mervik" },
    { error: named("NotAllowedError"), text: "Разрешите доступ к микрофону в настройках приватности системы" },
    { error: named("NotFoundError"), text: "Микрофон не найден. Проверьте подключение устройства" },
    { error: named("OverconstrainedError"), text: "Выбранный микрофон недоступен. Выберите другой в настройках" },
    { error: named("NotReadableError"), text: "Не удалось открыть микрофон" },
    { error: named("AbortError", "Запись прервана"), text: "Запись прервана" },
    { error: { name: "NotFoundError" }, text: "Микрофон не найден. Проверьте подключение устройства" },
    { error: new Error("plain"), text: "plain" },
    { error: 404, text: "404" },
    { error: undefined, text: "" },
  ])("$error", ({ error, text }) => {
    expect(noticeText(error)).toBe(text);
  });
});

describe("Notice", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("hides 6 seconds after the last notice", () => {
    const notice = new Notice();
    notice.show("первая");
    vi.advanceTimersByTime(kNoticeMs - 1000);
    notice.show("вторая");
    vi.advanceTimersByTime(kNoticeMs - 1);
    expect(notice.text.value).toBe("вторая");
    vi.advanceTimersByTime(1);
    expect(notice.text.value).toBe("");
  });

  it("ignores empty texts", () => {
    const notice = new Notice();
    notice.show("текст");
    notice.show("");
    expect(notice.text.value).toBe("текст");
  });
});
