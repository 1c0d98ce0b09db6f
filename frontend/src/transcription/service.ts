// Transcription for the page: whether the speech model is installed (one shared check at a
// time), the download dialog's state, the local copy of a voice message, and the worker queue.

import { signal } from "@preact/signals";
import type { Bridge } from "../bridge";
import { previewUrl } from "../attachments/media_url";
import type { Transcriber } from "./transcriber";

export const errBadVoice = "Некорректное голосовое";
export const errNoRecording = "Запись недоступна на устройстве";
export const errDownloadFailed = "Не удалось скачать модуль. Попробуйте ещё раз.";
const kRetryDelays = [400, 1_200, 3_000];

export type ModelDialog = { phase: "ask" } | { phase: "downloading" } | { phase: "failed"; error: string };

export interface TranscriptionServiceOptions {
  bridge: Pick<Bridge, "call">;
  transcriber: Transcriber;
  fetch?: typeof fetch;
  sleep?: (ms: number) => Promise<void>;
  // The speech model became ready (voice replies may be offered).
  onReady?: () => void;
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class TranscriptionService {
  // Null until the first check answered.
  readonly ready = signal<boolean | null>(null);
  readonly dialog = signal<ModelDialog | null>(null);
  // Visible while shown; a hidden download keeps running.
  readonly dialogVisible = signal(false);
  // The card whose request opened the dialog shows it.
  readonly dialogOwner = signal("");
  private check: Promise<boolean> | null = null;
  private install: { promise: Promise<boolean>; settle: (installed: boolean) => void } | null = null;
  private downloading = false;

  constructor(private readonly options: TranscriptionServiceOptions) {}

  checkReady(): Promise<boolean> {
    this.check ??= this.options.bridge
      .call("TranscriptionModuleReady")
      .then((answer) => answer === true)
      .catch(() => false)
      .then((ready) => {
        this.check = null;
        this.setReady(ready);
        return ready;
      });
    return this.check;
  }

  // True once the model is installed; false when the user declined the download.
  async ensureModel(owner = ""): Promise<boolean> {
    if (await this.checkReady()) return true;
    if (!this.install || !this.dialogVisible.value) this.dialogOwner.value = owner;
    if (!this.install) {
      let settle: (installed: boolean) => void = () => undefined;
      const promise = new Promise<boolean>((resolve) => (settle = resolve));
      this.install = { promise, settle };
      this.dialog.value = { phase: "ask" };
    }
    this.dialogVisible.value = true;
    return this.install.promise;
  }

  // "Скачать" in the dialog.
  async download(): Promise<void> {
    if (this.downloading) return;
    this.downloading = true;
    this.dialog.value = { phase: "downloading" };
    try {
      await this.options.bridge.call("DownloadTranscriptionModule");
      this.setReady(true);
      this.endInstall(true);
    } catch (error) {
      const message = typeof error === "string" ? error : error instanceof Error ? error.message : "";
      const text = message !== "" ? message : errDownloadFailed;
      this.dialog.value = { phase: "failed", error: text };
      this.dialogVisible.value = true;
    } finally {
      this.downloading = false;
    }
  }

  // "Не сейчас", "Скрыть" or closing: hides a running download, otherwise declines.
  dismiss(): void {
    if (this.downloading) {
      this.dialogVisible.value = false;
      return;
    }
    this.endInstall(false);
  }

  // The text of voice message `id` ("" when nothing was recognised).
  async transcribeAttachment(id: string, connection: string): Promise<string> {
    if (!/^[0-9a-f]{24}$/.test(id)) throw new Error(errBadVoice);
    if (connection === "") throw new Error(errNoRecording);
    const audio = await this.localCopy(id, connection);
    return this.options.transcriber.transcribe(audio);
  }

  private async localCopy(id: string, connection: string): Promise<ArrayBuffer> {
    const fetcher = this.options.fetch ?? fetch;
    const sleep = this.options.sleep ?? defaultSleep;
    for (let attempt = 0; ; attempt += 1) {
      let response: Response;
      try {
        response = await fetcher(previewUrl(id, connection), { cache: "no-store" });
      } catch {
        throw new Error(errNoRecording);
      }
      if (response.ok) return response.arrayBuffer();
      if (response.status !== 404 || attempt >= kRetryDelays.length) throw new Error(errNoRecording);
      await sleep(kRetryDelays[attempt]!);
    }
  }

  private setReady(ready: boolean): void {
    const was = this.ready.value;
    this.ready.value = ready;
    if (ready && was !== true) this.options.onReady?.();
  }

  private endInstall(installed: boolean): void {
    this.dialog.value = null;
    this.dialogVisible.value = false;
    const install = this.install;
    this.install = null;
    install?.settle(installed);
  }
}

// The page's one service, set when the backend offers the speech-model methods.
export const transcriptionService = signal<TranscriptionService | null>(null);
