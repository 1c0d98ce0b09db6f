import { describe, expect, it } from "vitest";
import type { NoteFormat } from "../../../src/voice_messages/note_formats";
import { NoteRecorder, type NoteMediaRecorder } from "../../../src/voice_messages/note_recorder";

class FakeTrack extends EventTarget {
  stopped = false;
  stop() {
    this.stopped = true;
  }
  end() {
    this.dispatchEvent(new Event("ended"));
  }
}

class FakeRecorder implements NoteMediaRecorder {
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  onerror: (() => void) | null = null;
  state = "inactive";
  timeslice: number | undefined;
  constructor(readonly options: MediaRecorderOptions) {}
  start(timeslice?: number) {
    this.timeslice = timeslice;
    this.state = "recording";
  }
  stop() {
    this.state = "inactive";
    this.ondataavailable?.({ data: new Blob([new Uint8Array(500)]) });
    this.onstop?.();
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function setup(options: { openError?: unknown; format?: NoteFormat; recorderThrows?: boolean } = {}) {
  let clock = 0;
  let tick: (() => void) | null = null;
  const tracks = [new FakeTrack(), new FakeTrack()];
  const recorders: FakeRecorder[] = [];
  const asked: MediaStreamConstraints[] = [];
  const recorder = new NoteRecorder({
    format: () => options.format ?? { mimeType: 'video/webm;codecs="vp8,opus"', convert: true },
    openMedia: async (constraints) => {
      asked.push(constraints);
      if (options.openError !== undefined) throw options.openError;
      return { getTracks: () => tracks } as unknown as MediaStream;
    },
    makeRecorder: (_stream, opts) => {
      if (options.recorderThrows) throw new Error("no");
      const r = new FakeRecorder(opts);
      recorders.push(r);
      return r;
    },
    inputDevice: () => "mic-2",
    every: (_ms, fn) => {
      tick = fn;
      return () => (tick = null);
    },
    now: () => clock,
  });
  const advance = (ms: number) => {
    clock += ms;
    tick?.();
  };
  return { recorder, tracks, recorders, asked, advance };
}

describe("recording a video note", () => {
  it("opens the camera and the chosen microphone, records at the note's rates and previews the take", async () => {
    const { recorder, recorders, asked, advance, tracks } = setup();
    await recorder.start();
    expect(recorder.phase.value).toBe("camera");
    expect(asked[0]).toEqual({
      video: { width: { ideal: 640 }, height: { ideal: 480 }, frameRate: { ideal: 30, max: 30 } },
      audio: { echoCancellation: true, deviceId: { exact: "mic-2" } },
    });
    recorder.record();
    expect(recorders[0]!.options).toEqual({ mimeType: 'video/webm;codecs="vp8,opus"', videoBitsPerSecond: 1_000_000, audioBitsPerSecond: 64_000 });
    advance(5_500);
    expect(recorder.seconds.value).toBe(5.5);
    recorder.finish();
    expect(recorder.phase.value).toBe("preview");
    expect(recorder.take.value).toMatchObject({ convert: true });
    expect(recorder.take.value!.blob.type).toBe("video/webm");
    expect(tracks.every((t) => t.stopped)).toBe(true);
    const take = recorder.takeForSending();
    expect(take!.blob.size).toBe(500);
    expect(recorder.phase.value).toBeNull();
  });

  it("stops by itself at one minute", async () => {
    const { recorder, advance } = setup();
    await recorder.start();
    recorder.record();
    advance(59_999);
    expect(recorder.phase.value).toBe("recording");
    advance(1);
    expect(recorder.seconds.value).toBe(60);
    expect(recorder.phase.value).toBe("preview");
  });

  it("keeps what was recorded when a track ends while recording, and fails when one ends before", async () => {
    const during = setup();
    await during.recorder.start();
    during.recorder.record();
    during.tracks[0]!.end();
    expect(during.recorder.phase.value).toBe("preview");

    const before = setup();
    await before.recorder.start();
    before.tracks[1]!.end();
    expect(before.recorder.phase.value).toBe("error");
    expect(before.recorder.error.value).toBe("Камера или микрофон отключены");
  });

  it.each([
    { name: "a refused permission", err: new DOMException("no", "NotAllowedError"), error: "Разрешите доступ к камере и микрофону" },
    { name: "no device", err: new DOMException("none", "NotFoundError"), error: "Камера или микрофон не найдены" },
    { name: "another failure", err: new DOMException("busy", "NotReadableError"), error: "Не удалось подключить камеру и микрофон" },
  ])("shows $name", async ({ err, error }) => {
    const { recorder } = setup({ openError: err });
    await recorder.start();
    expect(recorder.phase.value).toBe("error");
    expect(recorder.error.value).toBe(error);
  });

  it("fails to start when the recorder cannot be made, and on a recorder error", async () => {
    const refused = setup({ recorderThrows: true });
    await refused.recorder.start();
    refused.recorder.record();
    expect(refused.recorder.error.value).toBe("Не удалось начать запись");
    expect(refused.tracks.every((t) => t.stopped)).toBe(true);

    const broken = setup();
    await broken.recorder.start();
    broken.recorder.record();
    broken.recorders[0]!.onerror?.();
    expect(broken.recorder.error.value).toBe("Не удалось записать кружочек");
  });

  it("discards the take when the page is hidden before it is finished, and keeps a finished one", async () => {
    const { recorder, tracks } = setup();
    await recorder.start();
    recorder.record();
    recorder.hidden();
    expect(recorder.phase.value).toBeNull();
    expect(recorder.take.value).toBeNull();
    expect(tracks.every((t) => t.stopped)).toBe(true);
    await flush();

    const finished = setup();
    await finished.recorder.start();
    finished.recorder.record();
    finished.recorder.finish();
    finished.recorder.hidden();
    expect(finished.recorder.phase.value).toBe("preview");
    expect(finished.recorder.take.value).not.toBeNull();
  });
});
