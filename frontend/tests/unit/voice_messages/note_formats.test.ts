import { describe, expect, it } from "vitest";
import { noteFormat } from "../../../src/voice_messages/note_formats";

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
