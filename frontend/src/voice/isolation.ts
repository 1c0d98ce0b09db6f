// Personal voice isolation on the page's side: the backend stream made from the user's voice
// sample, the blocks of the audio thread handed to it strictly one after another, and the
// answers sent back tagged with the epoch they belong to. Opening or closing the microphone
// starts a new epoch: queued blocks and late answers of the old one are dropped, and every
// enable after the first asks the engine to reset (its state belongs to audio long gone).

import { fromBase64, toBase64 } from "./frame";
import type { IsolationBlock } from "./isolation_blocks";

export const kIsolationUnavailable = "Выделение голоса доступно в Mervik для Windows x64";
export const kIsolationFailed = "Сбой выделения голоса";
export const kIsolationOverload = "Компьютер не успевает выделять голос. Выключите режим или освободите процессор.";

export interface IsolationBackend {
  has(method: string): boolean;
  call(method: string, ...args: unknown[]): Promise<unknown>;
}

// What the stage says to the audio thread.
export type IsolationMessage =
  | { type: "epoch"; epoch: number; enabled: boolean; reset: boolean }
  | { type: "speech"; epoch: number; samples: Int16Array }
  | { type: "answered"; epoch: number };

export function pcmToBase64(samples: Int16Array): string {
  const bytes = new Uint8Array(samples.length * 2);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < samples.length; i++) view.setInt16(i * 2, samples[i]!, true);
  return toBase64(bytes);
}

export function base64ToPcm(text: string): Int16Array | null {
  const bytes = text === "" ? new Uint8Array(0) : fromBase64(text);
  if (!bytes || bytes.length % 2 !== 0) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = new Int16Array(bytes.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = view.getInt16(i * 2, true);
  return out;
}

// Opens the backend stream for `sample` (Base64 16-bit 16 kHz); rejects with the text to show.
export async function openIsolationStream(backend: IsolationBackend, sample: string): Promise<number> {
  if (!backend.has("StartVoiceIsolation")) throw kIsolationUnavailable;
  const id = await backend.call("StartVoiceIsolation", sample);
  if (typeof id !== "number" || !Number.isInteger(id)) throw kIsolationFailed;
  return id;
}

export class IsolationStage {
  private epoch = 0;
  private enabledOnce = false;
  private enabled: boolean | null = null;
  private readonly queue: IsolationBlock[] = [];
  private running = false;
  private closed = false;

  constructor(
    private readonly backend: IsolationBackend,
    readonly stream: number,
    private readonly post: (message: IsolationMessage) => void,
    // The stage failed for good (the message to show); called at most once.
    private readonly failed: (text: string) => void,
  ) {}

  get currentEpoch(): number {
    return this.epoch;
  }

  setEnabled(enabled: boolean): void {
    if (this.closed || enabled === this.enabled) return;
    this.enabled = enabled;
    this.epoch++;
    const reset = enabled && this.enabledOnce;
    if (enabled) this.enabledOnce = true;
    this.queue.length = 0;
    this.post({ type: "epoch", epoch: this.epoch, enabled, reset });
  }

  // A block from the audio thread.
  block(block: IsolationBlock): void {
    if (this.closed || block.epoch !== this.epoch) return;
    this.queue.push(block);
    void this.pump();
  }

  overload(): void {
    this.fail(kIsolationOverload);
  }

  processorError(): void {
    this.fail(kIsolationFailed);
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.queue.length = 0;
    void this.backend.call("StopVoiceIsolation", this.stream).catch(() => undefined);
  }

  private async pump(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      for (let block = this.queue.shift(); block && !this.closed; block = this.queue.shift()) {
        let answer: unknown;
        try {
          answer = await this.backend.call("ProcessVoiceIsolation", this.stream, pcmToBase64(block.samples), block.reset);
        } catch {
          this.fail(kIsolationFailed);
          return;
        }
        if (this.closed) return;
        if (block.epoch !== this.epoch) continue;
        const speech = typeof answer === "string" ? base64ToPcm(answer) : null;
        if (!speech) {
          this.fail(kIsolationFailed);
          return;
        }
        if (speech.length > 0) this.post({ type: "speech", epoch: block.epoch, samples: speech });
        this.post({ type: "answered", epoch: block.epoch });
      }
    } finally {
      this.running = false;
    }
  }

  private fail(text: string): void {
    if (this.closed) return;
    this.close();
    this.failed(text);
  }
}
