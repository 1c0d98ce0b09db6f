// Loading the file buffer: one load at a time, run once more when new requests came meanwhile; a
// failure is told once (until a load succeeds again) and tried again after 30 seconds. A reset
// (a new file connection) drops whatever the old loads still answer.

import { readBuffer, type FileBuffer } from "./files";

export const kBufferRetryMs = 30_000;

export interface BufferLoaderDeps {
  // The live file connection ("" when the buffer cannot be asked).
  connection(): string;
  load(connection: string): Promise<unknown>;
  loaded(buffer: FileBuffer | null): void;
  failed(error: unknown): void;
}

export class BufferLoader {
  private running = false;
  private again = false;
  private told = false;
  private generation = 0;
  private retry: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly deps: BufferLoaderDeps) {}

  request(): void {
    if (this.running) {
      this.again = true;
      return;
    }
    void this.run();
  }

  // Forgets the old connection's loads, failures and retry.
  reset(): void {
    this.generation++;
    this.running = false;
    this.again = false;
    this.told = false;
    this.clearRetry();
  }

  dispose(): void {
    this.reset();
  }

  private async run(): Promise<void> {
    const generation = this.generation;
    this.running = true;
    this.clearRetry();
    let failure = false;
    do {
      this.again = false;
      const connection = this.deps.connection();
      if (connection === "") break;
      try {
        const raw = await this.deps.load(connection);
        if (generation !== this.generation) return;
        this.told = false;
        failure = false;
        this.deps.loaded(readBuffer(raw));
      } catch (err) {
        if (generation !== this.generation) return;
        failure = true;
        if (!this.told) {
          this.told = true;
          this.deps.failed(err);
        }
      }
    } while (this.again);
    this.running = false;
    if (failure) this.retry = setTimeout(() => this.request(), kBufferRetryMs);
  }

  private clearRetry(): void {
    if (this.retry !== null) clearTimeout(this.retry);
    this.retry = null;
  }
}
