import { afterEach, describe, expect, it, vi } from "vitest";
import { noteFormat, notesSupported } from "../../../src/voice_messages/note_formats";

const mp4Aac = 'video/mp4;codecs="avc1.42001f,mp4a.40.2"';
const mp4Opus = 'video/mp4;codecs="avc1.42001f,opus"';
const webm = 'video/webm;codecs="vp8,opus"';

describe("the video note's recording format", () => {
  it.each([
    { name: "MP4 with AAC first", supported: [mp4Aac, mp4Opus, webm], format: { mimeType: mp4Aac, convert: false } },
    { name: "MP4 with Opus where AAC cannot be encoded", supported: [mp4Opus, webm], format: { mimeType: mp4Opus, convert: false } },
    { name: "WebM, to be converted", supported: [webm], format: { mimeType: webm, convert: true } },
    { name: "nothing", supported: ["video/mp4"], format: null },
  ])("$name", ({ supported, format }) => {
    expect(noteFormat((t) => supported.includes(t))).toEqual(format);
  });
});

describe("whether notes are offered", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    { name: "a window whose recorder gives data", works: true, offered: true },
    { name: "a window that claims MP4 but records nothing (WebKitGTK without its GStreamer elements)", works: false, offered: false },
  ])("$name", async ({ works, offered }) => {
    vi.stubGlobal("MediaRecorder", { isTypeSupported: (t: string) => t === mp4Opus });
    vi.stubGlobal("navigator", { mediaDevices: { getUserMedia: () => Promise.reject(new Error("unused")) } });
    const tried: string[] = [];
    const answer = await notesSupported(async (mimeType) => {
      tried.push(mimeType);
      return works;
    });
    expect(answer).toBe(offered);
    expect(tried).toEqual(['video/mp4;codecs="avc1.42001f"']);
  });

  it("is not offered without MediaRecorder", async () => {
    vi.stubGlobal("MediaRecorder", undefined);
    expect(await notesSupported(async () => true)).toBe(false);
  });
});
