import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Transcriber, errModelUnavailable, errNoResources, errTimedOut, type WorkerLike } from "../../../src/transcription/transcriber";
import type { TranscribeRequest, WorkerReply } from "../../../src/transcription/worker_messages";

// A worker the test answers by hand.
class FakeWorker implements WorkerLike {
  onmessage: ((event: MessageEvent<WorkerReply>) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  readonly requests: TranscribeRequest[] = [];
  terminated = false;
  postMessage(message: TranscribeRequest): void {
    this.requests.push(message);
  }
  terminate(): void {
    this.terminated = true;
  }
  reply(data: WorkerReply): void {
    this.onmessage?.({ data } as MessageEvent<WorkerReply>);
  }
  crash(): void {
    this.onerror?.({ preventDefault() {} } as ErrorEvent);
  }
}

describe("the transcription worker queue", () => {
  let workers: FakeWorker[];
  let transcriber: Transcriber;
  beforeEach(() => {
    vi.useFakeTimers();
    workers = [];
    transcriber = new Transcriber({
      makeWorker: () => {
        const w = new FakeWorker();
        workers.push(w);
        return w;
      },
      resources: () => ({ memoryGb: 8, processors: 4 }),
    });
  });
  afterEach(() => vi.useRealTimers());

  const settle = () => vi.advanceTimersByTimeAsync(0);

  it("runs one recording at a time and keeps the worker until it has idled 20 seconds", async () => {
    const first = transcriber.transcribe(new ArrayBuffer(4));
    const second = transcriber.transcribe(new ArrayBuffer(4));
    await settle();
    expect(workers.length).toBe(1);
    const w = workers[0]!;
    expect(w.requests.length).toBe(1);
    w.reply({ type: "done", id: w.requests[0]!.id, text: "один" });
    expect(await first).toBe("один");
    await settle();
    expect(w.requests.length).toBe(2);
    w.reply({ type: "done", id: w.requests[1]!.id, text: "два" });
    expect(await second).toBe("два");
    await vi.advanceTimersByTimeAsync(19_999);
    expect(w.terminated).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(w.terminated).toBe(true);
  });

  it("gives up after 60 seconds without a sign at the start and 45 seconds between chunks", async () => {
    const silent = transcriber.transcribe(new ArrayBuffer(4));
    const rejected = expect(silent).rejects.toThrow(errTimedOut);
    await vi.advanceTimersByTimeAsync(60_000);
    await rejected;
    expect(workers[0]!.terminated).toBe(true);

    const slow = transcriber.transcribe(new ArrayBuffer(4));
    await settle();
    const w = workers[1]!;
    const id = w.requests[0]!.id;
    await vi.advanceTimersByTimeAsync(59_000);
    w.reply({ type: "progress", id });
    await vi.advanceTimersByTimeAsync(44_000);
    w.reply({ type: "progress", id });
    await vi.advanceTimersByTimeAsync(44_999);
    w.reply({ type: "done", id, text: "успел" });
    expect(await slow).toBe("успел");
  });

  it("reports a crash as an unavailable model and a failure with its text, ending the worker", async () => {
    const crashed = transcriber.transcribe(new ArrayBuffer(4));
    await settle();
    workers[0]!.crash();
    await expect(crashed).rejects.toThrow(errModelUnavailable);
    expect(workers[0]!.terminated).toBe(true);

    const failed = transcriber.transcribe(new ArrayBuffer(4));
    await settle();
    const w = workers[1]!;
    w.reply({ type: "failed", id: w.requests[0]!.id, error: "Повреждённая запись" });
    await expect(failed).rejects.toThrow("Повреждённая запись");
    expect(w.terminated).toBe(true);
  });

  it.each([
    [{ memoryGb: 2, processors: 8 }],
    [{ memoryGb: 16, processors: 1 }],
  ])("refuses at once on a small device %o", async (resources) => {
    const small = new Transcriber({ makeWorker: () => new FakeWorker(), resources: () => resources });
    await expect(small.transcribe(new ArrayBuffer(4))).rejects.toThrow(errNoResources);
  });
});
