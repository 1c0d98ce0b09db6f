import { describe, expect, it } from "vitest";
import type { CaptureEvents, VoiceCapture } from "../../../src/voice_messages/capture";
import { kVoiceAutoStopBytes, kVoiceMaxBytes } from "../../../src/voice_messages/limits";
import { VoiceRecorder } from "../../../src/voice_messages/recorder";
import type { VoiceSendOutcome } from "../../../src/voice_messages/voice_send";

// A microphone the test plays: levels, encoded samples and pages by hand.
class FakeCapture implements VoiceCapture {
  levelNow = 0.5;
  samples = 0;
  pages: Uint8Array[] = [];
  paused = false;
  closed = false;
  finishing: Promise<Uint8Array[]> | null = null;
  constructor(readonly events: CaptureEvents) {}
  level() {
    return this.levelNow;
  }
  encodedSamples() {
    return this.samples;
  }
  pause() {
    this.paused = true;
  }
  resume() {
    this.paused = false;
  }
  finish() {
    return this.finishing ?? Promise.resolve(this.pages);
  }
  close() {
    this.closed = true;
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function setup(options: { openError?: unknown; send?: (blob: Blob) => Promise<VoiceSendOutcome>; finishTimeoutMs?: number } = {}) {
  let clock = 0;
  let tick: (() => void) | null = null;
  const captures: FakeCapture[] = [];
  const sent: Blob[] = [];
  let canceled = 0;
  const recorder = new VoiceRecorder({
    open: async (_device, events) => {
      if (options.openError !== undefined) throw options.openError;
      const c = new FakeCapture(events);
      captures.push(c);
      return c;
    },
    deviceId: () => "",
    every: (ms, fn) => {
      expect(ms).toBe(90);
      tick = fn;
      return () => (tick = null);
    },
    now: () => clock,
    send: (blob) => {
      sent.push(blob);
      return options.send ? options.send(blob) : Promise.resolve({ kind: "sent", id: "a".repeat(24) });
    },
    uploadVolume: () => "",
    cancelUpload: () => canceled++,
    finishTimeoutMs: options.finishTimeoutMs,
  });
  // Moves the clock by `ms` in ticks of 90 ms.
  const advance = (ms: number) => {
    for (let left = ms; left > 0; left -= 90) {
      clock += Math.min(90, left);
      tick?.();
    }
  };
  const capture = () => captures.at(-1)!;
  return { recorder, advance, capture, captures, sent, canceled: () => canceled };
}

// Pages of `size` bytes with `seconds` of encoded audio.
function encode(c: FakeCapture, seconds: number, size = 4000) {
  c.samples = seconds * 48_000;
  c.pages = [new Uint8Array(size)];
}

describe("recording a voice message", () => {
  it("records in hold mode and sends on release, closing the dialog", async () => {
    const { recorder, advance, capture, sent } = setup();
    recorder.start("hold");
    expect(recorder.status.value).toBe("Подключаем микрофон…");
    await flush();
    expect(recorder.status.value).toBe("Идёт запись");
    advance(2000);
    expect(recorder.seconds.value).toBeCloseTo(2, 5);
    expect(recorder.wave.value.filter((v) => v === 0.5).length).toBe(Math.ceil(2000 / 90));
    encode(capture(), 2);
    recorder.finishAndSend();
    await flush();
    await flush();
    expect(sent).toHaveLength(1);
    expect(sent[0]!.type).toBe("audio/ogg");
    expect(sent[0]!.size).toBe(4000);
    expect(recorder.phase.value).toBeNull();
  });

  it("drops a recording under one second without a word", async () => {
    const { recorder, advance, capture, sent } = setup();
    recorder.start("hold");
    await flush();
    advance(900);
    encode(capture(), 0.9);
    recorder.finishAndSend();
    await flush();
    expect(sent).toEqual([]);
    expect(recorder.phase.value).toBeNull();
    expect(recorder.error.value).toBe("");
  });

  it("leaves paused time out of the clock and pauses the device", async () => {
    const { recorder, advance, capture } = setup();
    recorder.start("free");
    await flush();
    advance(900);
    recorder.pause();
    expect(recorder.status.value).toBe("На паузе");
    expect(capture().paused).toBe(true);
    advance(5000);
    recorder.resume();
    expect(capture().paused).toBe(false);
    advance(450);
    expect(recorder.seconds.value).toBeCloseTo(1.35, 5);
    // Hiding the page pauses a running recording.
    recorder.hidden();
    expect(recorder.phase.value).toBe("paused");
  });

  it("finishes into the preview for listening, then sends from it", async () => {
    const { recorder, advance, capture, sent } = setup();
    recorder.start("free");
    await flush();
    advance(3000);
    encode(capture(), 3);
    recorder.listen();
    await flush();
    expect(recorder.phase.value).toBe("ready");
    expect(recorder.status.value).toBe("Готово к отправке");
    expect(recorder.autoplay.value).toBe(true);
    expect(recorder.take.value!.seconds).toBe(3);
    expect(recorder.take.value!.bars).toHaveLength(56);
    expect(sent).toEqual([]);
    await recorder.send();
    expect(sent).toHaveLength(1);
    expect(recorder.phase.value).toBeNull();
  });

  it.each([
    { name: "a cancelled send", outcome: { kind: "canceled" } as VoiceSendOutcome, note: "Отправка отменена" },
    { name: "a failed send", outcome: { kind: "failed", text: "Нет соединения с сервером" } as VoiceSendOutcome, note: "Не удалось отправить. Попробуйте ещё раз." },
  ])("keeps the take after $name", async ({ outcome, note }) => {
    const { recorder, advance, capture } = setup({ send: () => Promise.resolve(outcome) });
    recorder.start("free");
    await flush();
    advance(1500);
    encode(capture(), 1.5);
    recorder.finishAndSend();
    await flush();
    await flush();
    expect(recorder.phase.value).toBe("ready");
    expect(recorder.sendNote.value).toBe(note);
    expect(recorder.take.value).not.toBeNull();
  });

  it("cancels the upload instead of closing while sending", async () => {
    let answer: (o: VoiceSendOutcome) => void = () => {};
    const { recorder, advance, capture, canceled } = setup({ send: () => new Promise((r) => (answer = r)) });
    recorder.start("free");
    await flush();
    advance(1500);
    encode(capture(), 1.5);
    recorder.finishAndSend();
    await flush();
    expect(recorder.phase.value).toBe("sending");
    expect(recorder.status.value).toBe("Отправляем…");
    recorder.close();
    expect(canceled()).toBe(1);
    expect(recorder.phase.value).toBe("sending");
    answer({ kind: "canceled" });
    await flush();
    expect(recorder.sendNote.value).toBe("Отправка отменена");
  });

  it("stops by itself near the size limit and can still be sent", async () => {
    const { recorder, advance, capture, sent } = setup();
    recorder.start("hold");
    await flush();
    advance(1200);
    encode(capture(), 1.2, kVoiceAutoStopBytes);
    capture().events.onBytes(kVoiceAutoStopBytes - 1);
    expect(recorder.phase.value).toBe("recording");
    capture().events.onBytes(kVoiceAutoStopBytes);
    await flush();
    expect(recorder.phase.value).toBe("ready");
    expect(sent).toEqual([]);
    await recorder.send();
    expect(sent[0]!.size).toBe(kVoiceAutoStopBytes);
  });

  it.each([
    { name: "a file above 30 MiB", seconds: 2, size: kVoiceMaxBytes + 1, error: "Максимальный размер файла — 30 МБ" },
    { name: "no encoded samples", seconds: 0, size: 100, error: "Не удалось записать звук" },
    { name: "no pages", seconds: 2, size: 0, error: "Не удалось записать звук" },
  ])("fails on $name", async ({ seconds, size, error }) => {
    const { recorder, advance, capture, sent } = setup();
    recorder.start("free");
    await flush();
    advance(2000);
    capture().samples = seconds * 48_000;
    capture().pages = size > 0 ? [new Uint8Array(size)] : [];
    recorder.finishAndSend();
    await flush();
    expect(recorder.phase.value).toBe("error");
    expect(recorder.error.value).toBe(error);
    expect(recorder.retryable.value).toBe(false);
    expect(sent).toEqual([]);
  });

  it("fails when the encoder never gives its last pages", async () => {
    const { recorder, advance, capture } = setup({ finishTimeoutMs: 5 });
    recorder.start("free");
    await flush();
    advance(2000);
    capture().finishing = new Promise(() => {});
    recorder.finishAndSend();
    await new Promise((r) => setTimeout(r, 20));
    expect(recorder.error.value).toBe("Не удалось закодировать запись");
    expect(capture().closed).toBe(true);
  });

  it.each([
    { kind: "device" as const, error: "Микрофон отключён" },
    { kind: "encoder" as const, error: "Не удалось закодировать запись" },
  ])("fails when the $kind is lost while recording", async ({ kind, error }) => {
    const { recorder, capture } = setup();
    recorder.start("free");
    await flush();
    capture().events.onFailure(kind);
    expect(recorder.error.value).toBe(error);
    expect(capture().closed).toBe(true);
  });

  it.each([
    { name: "a refused permission", err: new DOMException("no", "NotAllowedError"), error: "Разрешите доступ к микрофону для записи" },
    { name: "no device", err: new DOMException("none", "NotFoundError"), error: "Микрофон не найден" },
    { name: "another failure", err: new DOMException("busy", "NotReadableError"), error: "Ошибка записи: busy" },
  ])("shows $name with a retry", async ({ err, error }) => {
    const { recorder } = setup({ openError: err });
    recorder.start("free");
    await flush();
    expect(recorder.phase.value).toBe("error");
    expect(recorder.error.value).toBe(error);
    expect(recorder.retryable.value).toBe(true);
  });

  it("releases the microphone when closed, and ignores a microphone that answers after", async () => {
    const { recorder, capture, captures } = setup();
    recorder.start("free");
    await flush();
    recorder.close();
    expect(capture().closed).toBe(true);
    expect(recorder.phase.value).toBeNull();
    // Closed before the microphone opened: the late capture is released at once.
    recorder.start("free");
    recorder.close();
    await flush();
    expect(captures).toHaveLength(2);
    expect(captures[1]!.closed).toBe(true);
    expect(recorder.phase.value).toBeNull();
  });

  it("finishes a hold recording released before the microphone answered", async () => {
    const { recorder, sent } = setup();
    recorder.start("hold");
    recorder.finishAndSend();
    await flush();
    await flush();
    // Nothing was recorded yet: dropped as too short.
    expect(recorder.phase.value).toBeNull();
    expect(sent).toEqual([]);
  });

  it("locks a hold recording into free mode", async () => {
    const { recorder } = setup();
    recorder.start("hold");
    await flush();
    recorder.lock();
    expect(recorder.mode.value).toBe("free");
    expect(recorder.status.value).toBe("Микрофон зафиксирован");
  });
});
