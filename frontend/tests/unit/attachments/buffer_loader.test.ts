import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BufferLoader, kBufferRetryMs } from "../../../src/attachments/buffer_loader";
import type { FileBuffer } from "../../../src/attachments/files";

// A load answered by the test.
interface Load {
  connection: string;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

function setup() {
  const loads: Load[] = [];
  const loaded: (FileBuffer | null)[] = [];
  const failures: unknown[] = [];
  let connection = "a1";
  const loader = new BufferLoader({
    connection: () => connection,
    load: (c) => new Promise((resolve, reject) => loads.push({ connection: c, resolve, reject })),
    loaded: (b) => loaded.push(b),
    failed: (e) => failures.push(e),
  });
  return { loader, loads, loaded, failures, setConnection: (c: string) => (connection = c) };
}

const answer = (used: number) => ({ used, limit: 100, incoming: [], outgoing: [], stickers: [] });
const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the buffer loader", () => {
  it("runs one load at a time and once more for all requests that came meanwhile", async () => {
    const { loader, loads, loaded } = setup();
    loader.request();
    loader.request();
    loader.request();
    expect(loads).toHaveLength(1);
    loads[0]!.resolve(answer(1));
    await flush();
    expect(loads).toHaveLength(2);
    loader.request();
    loads[1]!.resolve(answer(2));
    await flush();
    expect(loads).toHaveLength(3);
    loads[2]!.resolve(answer(3));
    await flush();
    // Nothing asked meanwhile: no fourth load.
    expect(loads).toHaveLength(3);
    expect(loaded.map((b) => b?.used)).toEqual([1, 2, 3]);
    loader.request();
    expect(loads).toHaveLength(4);
  });

  it("tells a failure once and tries again after 30 seconds until a load succeeds", async () => {
    const { loader, loads, loaded, failures } = setup();
    loader.request();
    loads[0]!.reject("Файловый буфер недоступен");
    await flush();
    expect(failures).toEqual(["Файловый буфер недоступен"]);
    vi.advanceTimersByTime(kBufferRetryMs - 1);
    expect(loads).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(loads).toHaveLength(2);
    loads[1]!.reject("снова");
    await flush();
    // Still failing: not told again.
    expect(failures).toHaveLength(1);
    vi.advanceTimersByTime(kBufferRetryMs);
    loads[2]!.resolve(answer(5));
    await flush();
    expect(loaded.map((b) => b?.used)).toEqual([5]);
    // A success stops the retries, and the next failure is told again.
    vi.advanceTimersByTime(kBufferRetryMs * 2);
    expect(loads).toHaveLength(3);
    loader.request();
    loads[3]!.reject("опять");
    await flush();
    expect(failures).toEqual(["Файловый буфер недоступен", "опять"]);
  });

  it("a request before the retry's time loads at once and replaces the timer", async () => {
    const { loader, loads } = setup();
    loader.request();
    loads[0]!.reject("нет");
    await flush();
    loader.request();
    expect(loads).toHaveLength(2);
    loads[1]!.resolve(answer(1));
    await flush();
    vi.advanceTimersByTime(kBufferRetryMs * 2);
    expect(loads).toHaveLength(2);
  });

  it("after a reset drops the old connection's answer and loads for the new one", async () => {
    const { loader, loads, loaded, failures, setConnection } = setup();
    loader.request();
    setConnection("a2");
    loader.reset();
    loader.request();
    expect(loads.map((l) => l.connection)).toEqual(["a1", "a2"]);
    loads[0]!.resolve(answer(1));
    loads[1]!.resolve(answer(2));
    await flush();
    expect(loaded.map((b) => b?.used)).toEqual([2]);
    // A failure of the old connection's retry chain is gone with it.
    loader.request();
    loader.reset();
    loads[2]!.reject("старое");
    await flush();
    expect(failures).toEqual([]);
    vi.advanceTimersByTime(kBufferRetryMs);
    expect(loads).toHaveLength(3);
  });

  it("does not ask without a live connection", () => {
    const { loader, loads, setConnection } = setup();
    setConnection("");
    loader.request();
    expect(loads).toHaveLength(0);
  });
});
