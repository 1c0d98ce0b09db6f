// The page's side of the transcription worker: one recording at a time (a queue shared by the
// user's requests and the server's voice-reply jobs), a watchdog that gives up when the worker
// shows no progress for 60 seconds at the start or 45 seconds between chunks, and a worker that
// is kept 20 seconds after its last job (its WebAssembly memory is large) and ended at once
// after any failure.

import { errTranscriptionFailed, type TranscribeRequest, type WorkerReply } from "./worker_messages";

export const errNoResources = "Недостаточно ресурсов для расшифровки";
export const errTimedOut = "Превышено время распознавания";
export const errModelUnavailable = "Модель недоступна";

export interface WorkerLike {
  postMessage(message: TranscribeRequest, transfer: Transferable[]): void;
  terminate(): void;
  onmessage: ((event: MessageEvent<WorkerReply>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
}

export interface TranscriberOptions {
  makeWorker: () => WorkerLike;
  // The device's memory in GB and processor count, as far as the browser tells.
  resources?: () => { memoryGb?: number | undefined; processors?: number | undefined };
  startLimitMs?: number;
  stepLimitMs?: number;
  idleMs?: number;
}

export function browserResources(): { memoryGb?: number; processors?: number } {
  const nav = navigator as Navigator & { deviceMemory?: number };
  return { memoryGb: nav.deviceMemory, processors: nav.hardwareConcurrency };
}

export class Transcriber {
  private worker: WorkerLike | null = null;
  private idleTimer: ReturnType<typeof setTimeout> | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private nextId = 1;

  constructor(private readonly options: TranscriberOptions) {}

  // The text of an Ogg Opus recording ("" when no speech was found).
  transcribe(audio: ArrayBuffer): Promise<string> {
    const run = this.queue.then(() => this.runOne(audio));
    this.queue = run.catch(() => undefined);
    return run;
  }

  private runOne(audio: ArrayBuffer): Promise<string> {
    const { memoryGb, processors } = (this.options.resources ?? browserResources)();
    if ((memoryGb !== undefined && memoryGb <= 2) || (processors !== undefined && processors <= 1)) {
      return Promise.reject(new Error(errNoResources));
    }
    if (this.idleTimer) clearTimeout(this.idleTimer);
    this.idleTimer = null;
    const worker = (this.worker ??= this.options.makeWorker());
    const id = this.nextId++;
    return new Promise<string>((resolve, reject) => {
      let watchdog: ReturnType<typeof setTimeout> | null = null;
      const arm = (ms: number) => {
        if (watchdog) clearTimeout(watchdog);
        watchdog = setTimeout(() => finish(new Error(errTimedOut)), ms);
      };
      const finish = (outcome: string | Error) => {
        if (watchdog) clearTimeout(watchdog);
        worker.onmessage = null;
        worker.onerror = null;
        if (typeof outcome === "string") {
          this.idleTimer = setTimeout(() => this.endWorker(), this.options.idleMs ?? 20_000);
          resolve(outcome);
        } else {
          this.endWorker();
          reject(outcome);
        }
      };
      worker.onmessage = ({ data }) => {
        if (data.id !== id) return;
        if (data.type === "progress") arm(this.options.stepLimitMs ?? 45_000);
        else if (data.type === "done") finish(typeof data.text === "string" ? data.text : "");
        else finish(new Error(data.error || errTranscriptionFailed));
      };
      worker.onerror = (event) => {
        event.preventDefault?.();
        finish(new Error(errModelUnavailable));
      };
      arm(this.options.startLimitMs ?? 60_000);
      worker.postMessage({ type: "transcribe", id, audio }, [audio]);
    });
  }

  private endWorker(): void {
    if (this.idleTimer) clearTimeout(this.idleTimer);
    this.idleTimer = null;
    this.worker?.terminate();
    this.worker = null;
  }
}
