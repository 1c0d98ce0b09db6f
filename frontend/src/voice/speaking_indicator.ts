// Who is speaking, for the roster's "Говорит". One worker serves every visible speaker: every
// 40 ms, while the page is visible and the previous batch was answered, each meter's newest
// samples go to it (transferred, not copied). A worker that fails turns the indicator off.

import { signal } from "@preact/signals";
import { kVoiceTexts } from "./texts";

export const kSpeakingEveryMs = 40;

export interface SpeakingWorker {
  postMessage(message: unknown, transfer: Transferable[]): void;
  onmessage: ((e: MessageEvent) => void) | null;
  onerror: ((e: ErrorEvent) => void) | null;
  terminate(): void;
}

export interface SpeakingSource {
  // Each meter's newest samples by speaker key.
  meters(): { key: string; samples: Float32Array }[];
  hidden(): boolean;
  notice(text: string): void;
  every(fn: () => void, ms: number): unknown;
  cancel(handle: unknown): void;
}

export class SpeakingIndicator {
  readonly speaking = signal<ReadonlySet<string>>(new Set());
  private worker: SpeakingWorker | null = null;
  private timer: unknown = null;
  private waiting = false;
  private failed = false;

  constructor(
    private readonly source: SpeakingSource,
    private readonly makeWorker: () => SpeakingWorker,
  ) {}

  start(): void {
    if (this.timer !== null || this.failed) return;
    try {
      const worker = this.makeWorker();
      worker.onmessage = (e) => this.answered(e.data as { speaking?: Record<string, boolean>; error?: string });
      worker.onerror = () => this.fail();
      this.worker = worker;
    } catch {
      this.fail();
      return;
    }
    this.timer = this.source.every(() => this.tick(), kSpeakingEveryMs);
  }

  stop(): void {
    if (this.timer !== null) this.source.cancel(this.timer);
    this.timer = null;
    this.worker?.terminate();
    this.worker = null;
    this.waiting = false;
    this.speaking.value = new Set();
  }

  private tick(): void {
    if (!this.worker || this.waiting || this.source.hidden()) return;
    const batch = this.source.meters();
    this.waiting = true;
    this.worker.postMessage({ batch }, batch.map((b) => b.samples.buffer));
  }

  private answered(m: { speaking?: Record<string, boolean>; error?: string }): void {
    this.waiting = false;
    if (m.error !== undefined) {
      this.fail();
      return;
    }
    const now = new Set(Object.entries(m.speaking ?? {}).filter(([, on]) => on).map(([key]) => key));
    const before = this.speaking.peek();
    if (now.size !== before.size || [...now].some((k) => !before.has(k))) this.speaking.value = now;
  }

  private fail(): void {
    if (this.failed) return;
    this.failed = true;
    this.stop();
    this.source.notice(kVoiceTexts.speakingUnavailable);
  }
}
