import { describe, expect, it } from "vitest";
import { Chunker, kChunkSamples } from "../../../src/transcription/chunker";

// A loud tone with silent gaps [from, to) in samples.
function toneWithGaps(length: number, gaps: [number, number][]): Float32Array {
  const samples = new Float32Array(length);
  for (let i = 0; i < length; i += 1) samples[i] = 0.5 * Math.sin(i / 7);
  for (const [from, to] of gaps) samples.fill(0, from, to);
  return samples;
}

describe("chunking long recordings", () => {
  it("cuts a 30-second recording into three chunks in its quiet places", () => {
    // Gaps at 11.9–12.1 s and 24.4–24.6 s. The first full buffer (0–14 s) searches windows
    // starting at 13.9 s − k·0.05 s; the latest wholly silent one is 12.0–12.1 s, cut at its
    // middle, 12.05 s (sample 192,800). The second buffer (12.05–26.05 s) searches windows
    // starting at 25.95 s − k·0.05 s; the latest silent one is 24.5–24.6 s: cut at 24.55 s.
    const samples = toneWithGaps(30 * 16_000, [
      [190_400, 193_600],
      [390_400, 393_600],
    ]);
    const chunker = new Chunker();
    const chunks: Float32Array[] = [];
    // Fed in slices as the decoder gives them.
    for (let offset = 0; offset < samples.length; offset += 5_000) chunks.push(...chunker.push(samples.subarray(offset, offset + 5_000)));
    chunks.push(chunker.finish());
    expect(chunks.map((c) => c.length)).toEqual([192_800, 392_800 - 192_800, 480_000 - 392_800]);
    expect(chunks[1]![0]).toBe(samples[192_800]);
    expect(chunks[2]![0]).toBe(samples[392_800]);
    expect(chunker.finish().length).toBe(0);
  });

  it("cuts a recording without a quiet place at the end of its search span at the latest", () => {
    const chunker = new Chunker();
    const constant = new Float32Array(kChunkSamples).fill(0.25);
    const [chunk] = chunker.push(constant);
    // Every window ties; the latest (the last 100 ms) is taken.
    expect(chunk!.length).toBe(kChunkSamples - 800);
    expect(chunker.finish().length).toBe(800);
  });
});
