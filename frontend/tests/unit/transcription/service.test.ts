import { describe, expect, it } from "vitest";
import { TranscriptionService, errBadVoice, errNoRecording } from "../../../src/transcription/service";
import type { Transcriber } from "../../../src/transcription/transcriber";

const kId = "0123456789abcdef01234567";

function setup(options: { ready?: boolean; download?: () => Promise<unknown>; statuses?: number[] } = {}) {
  const calls: string[] = [];
  const slept: number[] = [];
  const fetched: string[] = [];
  const statuses = [...(options.statuses ?? [200])];
  let ready = options.ready ?? false;
  const bridge = {
    call: async (method: string) => {
      calls.push(method);
      if (method === "TranscriptionModuleReady") return ready;
      if (method === "DownloadTranscriptionModule") {
        await (options.download ?? (async () => undefined))();
        ready = true;
        return null;
      }
      throw new Error("unexpected");
    },
  };
  const transcriber = { transcribe: async (audio: ArrayBuffer) => `bytes:${audio.byteLength}` } as unknown as Transcriber;
  let readyCount = 0;
  const service = new TranscriptionService({
    bridge: bridge as never,
    transcriber,
    fetch: (async (url: string) => {
      fetched.push(url);
      const status = statuses.shift() ?? 404;
      return new Response(status === 200 ? new Uint8Array(3) : null, { status });
    }) as typeof fetch,
    sleep: async (ms) => {
      slept.push(ms);
    },
    onReady: () => (readyCount += 1),
  });
  return { service, calls, slept, fetched, readyCount: () => readyCount };
}

describe("transcription service", () => {
  it("shares one readiness check among concurrent requests", async () => {
    const s = setup({ ready: true });
    const answers = await Promise.all([s.service.ensureModel("a"), s.service.ensureModel("b"), s.service.checkReady()]);
    expect(answers).toEqual([true, true, true]);
    expect(s.calls).toEqual(["TranscriptionModuleReady"]);
    expect(s.readyCount()).toBe(1);
  });

  it("asks before downloading, and a declined dialog leaves the model absent", async () => {
    const s = setup();
    const asked = s.service.ensureModel(kId);
    await new Promise((r) => setTimeout(r, 0));
    expect(s.service.dialog.value).toEqual({ phase: "ask" });
    expect(s.service.dialogOwner.value).toBe(kId);
    s.service.dismiss();
    expect(await asked).toBe(false);
    expect(s.calls).not.toContain("DownloadTranscriptionModule");
  });

  it("downloads on request, keeps going while hidden, and shows the backend's failure text", async () => {
    let failNext = true;
    const s = setup({
      download: async () => {
        if (failNext) {
          failNext = false;
          throw "Загрузка модуля прервана";
        }
      },
    });
    const asked = s.service.ensureModel(kId);
    await new Promise((r) => setTimeout(r, 0));
    await s.service.download();
    expect(s.service.dialog.value).toEqual({ phase: "failed", error: "Загрузка модуля прервана" });
    const second = s.service.download();
    expect(s.service.dialog.value).toEqual({ phase: "downloading" });
    s.service.dismiss(); // "Скрыть": the download goes on
    expect(s.service.dialogVisible.value).toBe(false);
    await second;
    expect(await asked).toBe(true);
    expect(s.service.ready.value).toBe(true);
    expect(s.readyCount()).toBe(1);
  });

  it("retries a missing local copy after 400, 1200 and 3000 ms and then gives up", async () => {
    const s = setup({ statuses: [404, 404, 404, 404] });
    await expect(s.service.transcribeAttachment(kId, "c1")).rejects.toThrow(errNoRecording);
    expect(s.slept).toEqual([400, 1_200, 3_000]);
    expect(s.fetched[0]).toBe(`/attachment-preview/${kId}?session=c1`);
    const late = setup({ statuses: [404, 200] });
    expect(await late.service.transcribeAttachment(kId, "c1")).toBe("bytes:3");
    const broken = setup({ statuses: [500] });
    await expect(broken.service.transcribeAttachment(kId, "c1")).rejects.toThrow(errNoRecording);
    expect(broken.slept).toEqual([]);
  });

  it.each([
    ["an id that is not 24 lower-case hex digits", "0123456789ABCDEF01234567", "c1", errBadVoice],
    ["no file connection", kId, "", errNoRecording],
  ])("refuses %s", async (_name, id, connection, error) => {
    const s = setup();
    await expect(s.service.transcribeAttachment(id, connection)).rejects.toThrow(error);
    expect(s.fetched).toEqual([]);
  });
});
