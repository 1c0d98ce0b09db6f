// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { signal } from "@preact/signals";
import { act } from "preact/test-utils";
import { AttachmentSend } from "../../../../src/attachments/send/send";
import { kSendTexts } from "../../../../src/attachments/send/texts";
import { VideoQualityDialog } from "../../../../src/attachments/send/views";
import type { ConversionSettings, VideoInfo, VideoTools } from "../../../../src/attachments/send/video_tools";
import { fakeSendHost, flush, sizedFile } from "./fake_host";

const kFullHd: VideoInfo = { durationSeconds: 60, hasAudio: true, width: 1920, height: 1080, h264AacMp4: false };

function tools(info: VideoInfo | null, options: { convertible?: boolean; result?: (file: Blob) => Blob; fail?: string } = {}) {
  const converted: ConversionSettings[] = [];
  const aborts: AbortSignal[] = [];
  let report: (fraction: number) => void = () => undefined;
  let finish: (() => void) | null = null;
  const t: VideoTools = {
    canConvert: async (i) => (options.convertible ?? true) || !i.hasAudio,
    probe: async () => info,
    convert: (file, settings, progress, abort) => {
      converted.push(settings);
      if (abort) aborts.push(abort);
      report = progress;
      return new Promise<Blob>((resolve, reject) => {
        finish = () => (options.fail ? reject(options.fail) : resolve(options.result ? options.result(file) : sizedBlob(1000)));
      });
    },
  };
  return { tools: t, converted, aborts, progress: (f: number) => report(f), finish: () => finish?.() };
}

function sizedBlob(size: number): Blob {
  const blob = new Blob(["x"], { type: "video/mp4" });
  Object.defineProperty(blob, "size", { value: size });
  return blob;
}

let sends: AttachmentSend[] = [];
afterEach(() => {
  for (const s of sends) s.jobs.dispose();
  sends = [];
  render(null, document.body);
  document.body.innerHTML = "";
});

async function open(video: ReturnType<typeof tools>, file = sizedFile("поездка.mov", "video/quicktime", 50_000_000)) {
  const host = fakeSendHost();
  const send = new AttachmentSend(host, { video: video.tools, choose: async () => [file] });
  sends.push(send);
  await send.chooseVideo();
  await flush();
  return { host, send, file };
}

// The dialog drawn with a minimal modal host.
function draw(send: AttachmentSend): void {
  const page = { modals: signal<string[]>([]), dialogError: signal(""), frameless: signal(false), runtime: {} } as never;
  act(() => render(<VideoQualityDialog page={page} send={send} />, document.body));
}

function labels(): string[] {
  return [...document.querySelectorAll(".video-choice")].map((l) => `${l.textContent}${(l.querySelector("input") as HTMLInputElement).disabled ? " [off]" : ""}`);
}

describe("the video quality dialog", () => {
  it("offers the presets with estimates, the default checked, and the original", async () => {
    const { send, file } = await open(tools(kFullHd));
    draw(send);
    expect(document.querySelector("#video-quality h2")?.textContent).toBe("Качество видео");
    expect(document.querySelector(".video-name")?.textContent).toBe(file.name);
    expect(labels()).toEqual(["Экономное · ≈ 5,34 МБ", "Стандартное · ≈ 8,2 МБ", "HD · ≈ 14,28 МБ", "Оригинал"]);
    expect((document.querySelector("input[value=standard]") as HTMLInputElement).checked).toBe(true);
  });

  it("marks presets too long and the original above 100 MiB", async () => {
    const { send } = await open(tools({ ...kFullHd, durationSeconds: 3600 }), sizedFile("long.mp4", "video/mp4", 104_857_601));
    draw(send);
    expect(labels()).toEqual(["Экономное · слишком длинное [off]", "Стандартное · слишком длинное [off]", "HD · слишком длинное [off]", "Оригинал · лимит 100 МБ [off]"]);
  });

  it("converts a silent video where this window encodes H.264 but not AAC", async () => {
    const { send } = await open(tools({ ...kFullHd, hasAudio: false }, { convertible: false }));
    draw(send);
    expect(labels()).toEqual(["Экономное · ≈ 4,65 МБ", "Стандартное · ≈ 7,51 МБ", "HD · ≈ 13,59 МБ", "Оригинал"]);
  });

  it("keeps only the original where this window cannot convert", async () => {
    const { send } = await open(tools(kFullHd, { convertible: false }));
    draw(send);
    expect(labels()).toEqual([
      "Экономное" + kSendTexts.noConversion + " [off]",
      "Стандартное" + kSendTexts.noConversion + " [off]",
      "HD" + kSendTexts.noConversion + " [off]",
      "Оригинал",
    ]);
    expect((document.querySelector("input[value=original]") as HTMLInputElement).checked).toBe(true);
  });

  it("a file that cannot be read as a video can only go as it is", async () => {
    const { send } = await open(tools(null));
    draw(send);
    expect(labels()).toEqual(["Экономное [off]", "Стандартное [off]", "HD [off]", "Оригинал"]);
    expect((document.querySelector("#video-send") as HTMLButtonElement).disabled).toBe(false);
  });

  it("cancel sends nothing", async () => {
    const video = tools(kFullHd);
    const { host, send } = await open(video);
    send.cancelVideo();
    await flush();
    expect(send.video.value).toBeNull();
    expect(video.converted).toEqual([]);
    expect(host.fetch).not.toHaveBeenCalled();
  });
});

describe("converting a video", () => {
  it("converts at the preset's settings with progress, then uploads it as stem.mp4", async () => {
    const video = tools(kFullHd);
    const { host, send } = await open(video);
    draw(send);
    const sending = send.sendVideo();
    video.progress(0.426);
    await flush();
    act(() => undefined);
    expect(document.querySelector(".video-progress")?.textContent).toBe("Сжатие видео · 42%");
    video.finish();
    await sending;
    await flush();
    expect(video.converted).toEqual([{ width: 960, height: 540, bitrate: 1_050_000 }]);
    const [url, init] = vi.mocked(host.fetch).mock.calls[0]!;
    expect(new URL(url, "http://127.0.0.1/").searchParams.get("name")).toBe("поездка.mp4");
    expect((init.body as Blob).size).toBe(1000);
    expect(send.video.value).toBeNull();
  });

  it("a 10-minute video still fits 100 MiB: it is converted at the preset's bitrate", async () => {
    const video = tools({ ...kFullHd, durationSeconds: 600 });
    const { send } = await open(video);
    send.chooseQuality("hd");
    const sending = send.sendVideo();
    await flush();
    video.finish();
    await sending;
    expect(video.converted).toEqual([{ width: 1280, height: 720, bitrate: Math.floor((104_857_600 * 8 * 0.9) / 600) - 96_000 }]);
  });

  it("refuses before converting when the bitrate that fits falls below 450 kbit/s", async () => {
    const video = tools({ ...kFullHd, durationSeconds: 30 * 60 });
    const { host, send } = await open(video);
    send.chooseQuality("economy");
    await send.sendVideo();
    expect(host.notices).toEqual([kSendTexts.videoTooLong]);
    expect(video.converted).toEqual([]);
    expect(host.fetch).not.toHaveBeenCalled();
  });

  it("sends an H.264/AAC MP4 source unchanged when the conversion is not smaller", async () => {
    const source = sizedFile("clip.mp4", "video/mp4", 5000);
    const video = tools({ ...kFullHd, h264AacMp4: true }, { result: () => sizedBlob(5000) });
    const { host, send } = await open(video, source);
    const sending = send.sendVideo();
    await flush();
    video.finish();
    await sending;
    await flush();
    expect(vi.mocked(host.fetch).mock.calls[0]![1].body).toBe(source);
  });

  it("fails with the too-long text when the result is above 100 MiB", async () => {
    const video = tools(kFullHd, { result: () => sizedBlob(104_857_601) });
    const { host, send } = await open(video);
    const sending = send.sendVideo();
    await flush();
    video.finish();
    await sending;
    expect(host.notices).toEqual([kSendTexts.videoTooLong]);
    expect(host.fetch).not.toHaveBeenCalled();
  });

  it("closing the dialog while converting stops the conversion and sends nothing", async () => {
    const video = tools(kFullHd);
    const { host, send } = await open(video);
    const sending = send.sendVideo();
    await flush();
    expect(video.aborts.map((a) => a.aborted)).toEqual([false]);
    send.cancelVideo();
    expect(video.aborts.map((a) => a.aborted)).toEqual([true]);
    video.finish();
    await sending;
    await flush();
    expect(send.video.value).toBeNull();
    expect(host.fetch).not.toHaveBeenCalled();
  });

  it("shows the engine's failure and lets the user choose again", async () => {
    const video = tools(kFullHd, { fail: kSendTexts.videoTracks });
    const { host, send } = await open(video);
    const sending = send.sendVideo();
    await flush();
    video.finish();
    await sending;
    expect(host.notices).toEqual([kSendTexts.videoTracks]);
    expect(send.video.value?.progress).toBeNull();
  });

  it("sends the original file as it is", async () => {
    const video = tools(kFullHd);
    const { host, send, file } = await open(video);
    send.chooseQuality("original");
    await send.sendVideo();
    await flush();
    expect(video.converted).toEqual([]);
    const [url, init] = vi.mocked(host.fetch).mock.calls[0]!;
    expect(new URL(url, "http://127.0.0.1/").searchParams.get("name")).toBe(file.name);
    expect(init.body).toBe(file);
  });
});
