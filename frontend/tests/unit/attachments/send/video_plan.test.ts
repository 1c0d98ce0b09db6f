import { describe, expect, it } from "vitest";
import { kDocumentLimit } from "../../../../src/attachments/sizes";
import { kSendTexts } from "../../../../src/attachments/send/texts";
import { estimatedBytes, kVideoPresets, outputSize, presetLabel, videoBitrate, videoFileName } from "../../../../src/attachments/send/video_plan";

const [economy, standard, hd] = kVideoPresets as [(typeof kVideoPresets)[0], (typeof kVideoPresets)[0], (typeof kVideoPresets)[0]];
// The bitrate that fills the document limit over `seconds`.
const fitting = (seconds: number) => Math.floor((kDocumentLimit * 8 * 0.9) / seconds);

describe("the video bitrate", () => {
  it.each([
    // preset, seconds, audio, expected
    ["short clip keeps the preset", hd.bitrate, 60, true, hd.bitrate],
    ["ten minutes of HD is lowered to what fits", hd.bitrate, 600, true, fitting(600) - 96_000],
    ["ten minutes of the default fits as it is", standard.bitrate, 600, true, standard.bitrate],
    ["without audio nothing is set aside for it", hd.bitrate, 600, false, fitting(600)],
    ["just above the floor is still sent", economy.bitrate, 1380, true, fitting(1380) - 96_000],
    ["half an hour falls below 450 kbit/s", economy.bitrate, 1800, true, null],
    ["an hour without audio is refused too", economy.bitrate, 3600, false, null],
  ])("%s", (_name, preset, seconds, audio, expected) => {
    expect(videoBitrate(preset, seconds, audio)).toBe(expected);
  });

  it("refuses exactly below 450,000 bit/s", () => {
    // Durations around the edge for a preset above the floor, with audio.
    const edge = (kDocumentLimit * 8 * 0.9) / (450_000 + 96_000);
    expect(videoBitrate(hd.bitrate, Math.floor(edge), true)).toBeGreaterThanOrEqual(450_000);
    expect(videoBitrate(hd.bitrate, Math.ceil(edge) + 1, true)).toBeNull();
  });

  it("labels each preset with its estimate or as too long", () => {
    expect(presetLabel(standard, null, true)).toBe("Стандартное");
    const estimate = estimatedBytes(standard.bitrate, 60, true);
    expect(estimate).toBe(((1_050_000 + 96_000) * 60) / 8);
    expect(presetLabel(standard, 60, true)).toBe("Стандартное · ≈ 8,2 МБ");
    expect(presetLabel(economy, 3600, true)).toBe("Экономное" + kSendTexts.tooLong);
  });
});

describe("the converted video", () => {
  it.each([
    // source, preset, output
    [1920, 1080, standard, 960, 540],
    [1080, 1920, standard, 540, 960],
    [640, 360, hd, 640, 360],
    [1001, 601, standard, 898, 540],
    [4000, 3000, economy, 640, 480],
    [3, 3, economy, 2, 2],
  ])("%d×%d at %s is %d×%d", (w, h, preset, ew, eh) => {
    const size = outputSize(w, h, preset);
    expect(size).toEqual({ width: ew, height: eh });
    expect(size.width % 2).toBe(0);
    expect(size.height % 2).toBe(0);
  });

  it.each([
    ["поездка.mov", "поездка.mp4"],
    ["clip.mp4", "clip.mp4"],
    ["", "Видео.mp4"],
  ])("%j is sent as %j", (name, sent) => {
    expect(videoFileName(name)).toBe(sent);
  });
});
