import { describe, expect, it } from "vitest";
import { openOggDecoder } from "../../../src/transcription/ogg_decoder";
import { errBrokenRecording, transcribeOgg, type ChunkRecognizer } from "../../../src/transcription/pipeline";
import { kPreSkip, silentOggOpus } from "./ogg_fixture";

// Records the chunks it is given and answers a text per chunk.
function recorder(texts: string[]) {
  const chunks: Float32Array[] = [];
  const recognizer: ChunkRecognizer = {
    recognize: async (samples) => {
      chunks.push(samples);
      return texts[chunks.length - 1] ?? "";
    },
  };
  return { chunks, recognizer };
}

// WebAssembly compiles slowly on a loaded machine: these tests allow for it.
describe("a recording to text", { timeout: 30_000 }, () => {
  it("decodes an Ogg Opus file at 16 kHz in slices and recognises it", async () => {
    // 3 s at 16 kHz, less the encoder's pre-skip of 312 samples at 48 kHz (104 at 16 kHz).
    const { chunks, recognizer } = recorder(["  ", "ignored"]);
    let progress = 0;
    const decoder = await openOggDecoder();
    const text = await transcribeOgg(silentOggOpus(3), decoder, recognizer, () => (progress += 1));
    decoder.free();
    expect(chunks.length).toBe(1);
    expect(chunks[0]!.length).toBe(3 * 16_000 - kPreSkip / 3);
    expect(chunks[0]!.every((s) => Math.abs(s) < 1e-4)).toBe(true);
    expect(progress).toBe(1);
    expect(text).toBe("  ");
  });

  it("joins the chunks' texts with single spaces, leaving out empty ones", async () => {
    // 30 s: three chunks of at most 14 s.
    const { chunks, recognizer } = recorder(["раз", "", "два"]);
    const decoder = await openOggDecoder();
    const text = await transcribeOgg(silentOggOpus(30), decoder, recognizer, () => undefined);
    decoder.free();
    expect(chunks.length).toBe(3);
    expect(chunks.every((c) => c.length <= 14 * 16_000)).toBe(true);
    expect(text).toBe("раз два");
  });

  it.each([
    ["not Ogg at all", new TextEncoder().encode("RIFF....WAVEfmt ".repeat(100))],
    ["a cut-off header", silentOggOpus(1).subarray(0, 40)],
  ])("refuses a file that is %s", async (_name, bytes) => {
    const decoder = await openOggDecoder();
    await expect(transcribeOgg(bytes, decoder, recorder([]).recognizer, () => undefined)).rejects.toThrow(errBrokenRecording);
    decoder.free();
  });
});
