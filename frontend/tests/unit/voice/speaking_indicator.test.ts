import { describe, expect, it } from "vitest";
import { SpeakingIndicator, kSpeakingEveryMs, type SpeakingWorker } from "../../../src/voice/speaking_indicator";

class FakeWorker implements SpeakingWorker {
  posted: { message: unknown; transfer: Transferable[] }[] = [];
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: ErrorEvent) => void) | null = null;
  terminated = false;
  postMessage(message: unknown, transfer: Transferable[]) {
    this.posted.push({ message, transfer });
  }
  answer(data: unknown) {
    this.onmessage?.({ data } as MessageEvent);
  }
  terminate() {
    this.terminated = true;
  }
}

function setup() {
  const worker = new FakeWorker();
  const notices: string[] = [];
  let tick: (() => void) | null = null;
  let every = 0;
  const state = { hidden: false };
  const indicator = new SpeakingIndicator(
    {
      meters: () => [{ key: "v2", samples: new Float32Array(2048) }],
      hidden: () => state.hidden,
      notice: (t) => void notices.push(t),
      every: (fn, ms) => {
        tick = fn;
        every = ms;
        return 1;
      },
      cancel: () => (tick = null),
    },
    () => worker,
  );
  return { indicator, worker, notices, state, tick: () => tick?.(), every: () => every };
}

describe("SpeakingIndicator", () => {
  it("posts one batch at a time every 40 ms while visible, transferring the samples", () => {
    const t = setup();
    t.indicator.start();
    expect(t.every()).toBe(kSpeakingEveryMs);
    t.tick();
    t.tick();
    expect(t.worker.posted).toHaveLength(1);
    const first = t.worker.posted[0]!;
    expect(first.transfer).toEqual([(first.message as { batch: { samples: Float32Array }[] }).batch[0]!.samples.buffer]);
    t.worker.answer({ speaking: { v2: true } });
    expect([...t.indicator.speaking.value]).toEqual(["v2"]);
    t.state.hidden = true;
    t.tick();
    expect(t.worker.posted).toHaveLength(1);
    t.state.hidden = false;
    t.tick();
    t.worker.answer({ speaking: { v2: false } });
    expect(t.worker.posted).toHaveLength(2);
    expect(t.indicator.speaking.value.size).toBe(0);
  });

  it("turns itself off when the worker fails, once", () => {
    const t = setup();
    t.indicator.start();
    t.tick();
    t.worker.answer({ error: "wasm" });
    t.indicator.start();
    expect([t.worker.terminated, t.notices]).toEqual([true, ["Индикатор речи недоступен"]]);
  });

  it("clears the speakers when stopped", () => {
    const t = setup();
    t.indicator.start();
    t.tick();
    t.worker.answer({ speaking: { v2: true } });
    t.indicator.stop();
    expect([t.indicator.speaking.value.size, t.worker.terminated]).toEqual([0, true]);
  });
});
