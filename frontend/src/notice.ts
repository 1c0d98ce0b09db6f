// The notice area: one text at a time, hidden 6 seconds after it was shown; a new notice
// restarts the timer. While a dialog is open, texts go into its error line instead.

import { signal } from "@preact/signals";

export const kNoticeMs = 6000;

export class Notice {
  readonly text = signal("");
  private timer: ReturnType<typeof setTimeout> | undefined;

  // `toDialog` takes the text into the open dialog's error line and answers true; false when no
  // dialog is open.
  constructor(private readonly toDialog: (text: string) => boolean = () => false) {}

  // The text of `error` in the open dialog's error line, else in the notice area.
  show(error: unknown): void {
    const text = noticeText(error);
    if (text === "" || this.toDialog(text)) return;
    this.showInArea(text);
  }

  // Always the notice area: for results of a dialog that has just closed.
  showInArea(error: unknown): void {
    const text = noticeText(error);
    if (text === "") return;
    clearTimeout(this.timer);
    this.text.value = text;
    this.timer = setTimeout(() => this.clear(), kNoticeMs);
  }

  clear(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.text.value = "";
  }
}

const kMediaErrors: Record<string, string> = {
  NotAllowedError: "Разрешите доступ к микрофону в настройках приватности системы",
  NotFoundError: "Микрофон не найден. Проверьте подключение устройства",
  OverconstrainedError: "Выбранный микрофон недоступен. Выберите другой в настройках",
  NotReadableError: "Не удалось открыть микрофон",
};

// The text shown for an error: backend rejections are texts and shown unchanged; media errors
// get their explanation; other errors show their message.
export function noticeText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error || (typeof error === "object" && error !== null && "name" in error)) {
    const named = error as { name?: unknown; message?: unknown };
    if (typeof named.name === "string" && named.name in kMediaErrors) return kMediaErrors[named.name]!;
    if (typeof named.message === "string") return named.message;
  }
  return String(error ?? "");
}
