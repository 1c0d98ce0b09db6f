// Transcription speed: a 30-second voice message (speech-like noise bursts with pauses, so the
// chunker cuts it in three) through the page's own pipeline (chunking, features, encoder, greedy
// RNN-T decoding) in ONNX Runtime Web's WebAssembly back end, one thread, as the worker runs it.
// The encoder has the real one's shape class (768 values every fourth frame of 64 features) with
// sixteen 768 × 768 layers standing in for its depth; the decoder and joint network are the
// shipped stand-ins, which have the real shapes. Reported: the time per message and the
// real-time factor (processing time ÷ audio time). No target: the models are stand-ins.

import { expect, it } from "vitest";
import { recognizeSamples } from "../src/transcription/pipeline";
import { SpeechRecognizer } from "../src/transcription/recognizer";
import { seeded, standInDecoder, standInEncoder, standInJoint, standInTokens, tokenList } from "../src/transcription/models/speech_models.mjs";
import { measure, report } from "./support";

const kSeconds = 30;
const kRate = 16_000;

function voiceLike(): Float32Array {
  const random = seeded(5);
  const samples = new Float32Array(kSeconds * kRate);
  for (let i = 0; i < samples.length; i += 1) {
    // 1.2 s of sound, 0.3 s of pause.
    const speaking = (i / kRate) % 1.5 < 1.2;
    samples[i] = speaking ? (random() - 0.5) * 0.3 : 0;
  }
  return samples;
}

async function* slices(samples: Float32Array): AsyncIterable<Float32Array> {
  for (let offset = 0; offset < samples.length; offset += 8_192) yield samples.subarray(offset, offset + 8_192);
}

it("transcribes a 30-second voice message", async () => {
  const files: Record<string, Uint8Array | string> = {
    "encoder_int8.onnx": standInEncoder({ layers: 16 }),
    "decoder.onnx": standInDecoder(),
    "joint.onnx": standInJoint(),
    "tokens.txt": tokenList(standInTokens()),
  };
  const loadStart = performance.now();
  const recognizer = await SpeechRecognizer.load(async (name) => {
    const file = files[name];
    return file === undefined ? null : typeof file === "string" ? new TextEncoder().encode(file) : file;
  });
  const loadMs = performance.now() - loadStart;
  const samples = voiceLike();
  const runs = Number(process.env.MERVIK_BENCH_RUNS ?? 3);
  const times: number[] = [];
  let chunks = 0;
  for (let run = 0; run < runs; run += 1) {
    chunks = 0;
    const start = performance.now();
    await recognizeSamples(slices(samples), recognizer, () => (chunks += 1));
    times.push(performance.now() - start);
  }
  await recognizer.release();
  expect(chunks).toBe(3);
  const total = measure("30 s voice message", times);
  report("transcription", [measure("model load", [loadMs]), total]);
  console.log(`  real-time factor: ${(total.median / (kSeconds * 1000)).toFixed(3)} (${chunks} chunks)`);
});
