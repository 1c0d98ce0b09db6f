// The shell's runtime calls: the window, the system browser and the clipboard. Each call goes to
// the shell when it offers it and falls back to what a plain browser tab can do.

import type { Bridge } from "./bridge";
import { available } from "./capabilities";
import { noticeText } from "./notice";

export const kRuntime = {
  openURL: "runtime.OpenURL",
  clipboardSetText: "runtime.ClipboardSetText",
  minimise: "runtime.WindowMinimise",
  toggleMaximise: "runtime.WindowToggleMaximise",
  isMaximised: "runtime.WindowIsMaximised",
  quit: "runtime.Quit",
  startMove: "runtime.WindowStartMove",
  startResize: "runtime.WindowStartResize",
} as const;

// The failure shown when a link could not be handed to a browser without the shell saying why.
export const kOpenFailedText = "Не удалось открыть браузер";

export type ResizeEdge = "n" | "s" | "e" | "w" | "ne" | "nw" | "se" | "sw";

// What the fallbacks need from the browser, so tests can hand in their own.
export interface BrowserSide {
  open(url: string): void;
  writeClipboard(text: string): Promise<void>;
  close(): void;
}

const realBrowser: BrowserSide = {
  open: (url) => {
    window.open(url, "_blank", "noopener,noreferrer");
  },
  writeClipboard: (text) => navigator.clipboard.writeText(text),
  close: () => window.close(),
};

type Caller = Pick<Bridge, "has" | "call">;

export class Runtime {
  constructor(
    private readonly bridge: Caller | null,
    private readonly browser: BrowserSide = realBrowser,
  ) {}

  has(call: string): boolean {
    return this.bridge !== null && this.bridge.has(call);
  }

  // Whether the shell draws no window frame, so the page shows its own bar and edges.
  get frameless(): boolean {
    return available("desktop", (m) => this.has(m)) || this.has(kRuntime.startMove);
  }

  // Told about every link that could not be opened, with the reason, so the user can be given
  // the address to open by hand.
  onOpenFailed: ((url: string, error: string) => void) | null = null;

  openURL(url: string): void {
    if (this.has(kRuntime.openURL)) {
      this.bridge!.call(kRuntime.openURL, url).catch((err: unknown) => this.onOpenFailed?.(url, noticeText(err) || kOpenFailedText));
    } else {
      // With "noopener" the browser does not say whether the tab opened.
      this.browser.open(url);
    }
  }

  // True when the text is on the clipboard. The shell answers false when it has no clipboard of
  // its own (the browser host); then the browser's clipboard is tried.
  async setClipboardText(text: string): Promise<boolean> {
    if (this.has(kRuntime.clipboardSetText)) {
      try {
        if ((await this.bridge!.call<boolean>(kRuntime.clipboardSetText, text)) === true) return true;
      } catch {
        // fall through to the browser's clipboard
      }
    }
    try {
      await this.browser.writeClipboard(text);
      return true;
    } catch {
      return false;
    }
  }

  minimise(): void {
    this.fire(kRuntime.minimise);
  }

  toggleMaximise(): void {
    this.fire(kRuntime.toggleMaximise);
  }

  // False when the shell cannot tell (or there is none).
  async isMaximised(): Promise<boolean> {
    if (!this.has(kRuntime.isMaximised)) return false;
    try {
      return (await this.bridge!.call<boolean>(kRuntime.isMaximised)) === true;
    } catch {
      return false;
    }
  }

  quit(): void {
    if (this.has(kRuntime.quit)) this.fire(kRuntime.quit);
    else this.browser.close();
  }

  startMove(): void {
    this.fire(kRuntime.startMove);
  }

  startResize(edge: ResizeEdge): void {
    this.fire(kRuntime.startResize, edge);
  }

  private fire(call: string, ...args: unknown[]): void {
    if (this.has(call)) this.ignore(this.bridge!.call(call, ...args));
  }

  // Window calls have no answer worth showing; a failure leaves the window as it is.
  private ignore(promise: Promise<unknown>): void {
    promise.catch(() => undefined);
  }
}
