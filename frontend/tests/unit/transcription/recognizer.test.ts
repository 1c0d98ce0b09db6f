import { describe, expect, it } from "vitest";
import { kMelBands } from "../../../src/transcription/features";
import { bestToken } from "../../../src/transcription/greedy";
import { SpeechRecognizer, type ModelFileLoader } from "../../../src/transcription/recognizer";
import { parseTokens, tokenText } from "../../../src/transcription/tokens";
import {
  decoderModel,
  encoderModel,
  jointModel,
  kBlank,
  kEncoderDim,
  kFeatures,
  kStateDim,
  kVocabulary,
  seeded,
  standInDecoder,
  standInEncoder,
  standInJoint,
  standInTokens,
  tokenList,
} from "../../../src/transcription/models/speech_models.mjs";

function loader(files: Record<string, Uint8Array | string>): ModelFileLoader {
  return async (name) => {
    const file = files[name];
    if (file === undefined) return null;
    return typeof file === "string" ? new TextEncoder().encode(file) : file;
  };
}

function tokens(): string[] {
  const list = Array.from({ length: kVocabulary }, (_, i) => `t${i}`);
  list[0] = "<unk>";
  list[3] = "▁мир";
  list[5] = "вет";
  list[7] = "а";
  list[kBlank] = "<blk>";
  return list;
}

// Hand-made networks. The encoder passes feature channels 0–7 through (every fourth frame).
// The joint network scores, for an encoder step on channel c:
//   c = 1: token 7 at 2 (the blank's bias is 1) with nothing to stop it: ten symbols, the limit;
//   c = 0: token 5 at 2, and once emitted its embedding turns its own score down: one symbol;
//   c = 2: tokens 3 and 4 tie at 2: the lower id, 3, whose embedding then turns both down;
//   c = 3: tokens 8 and 9 tie with the blank at 1: the blank;
//   c = 4: token 0 at 2, once (it adds no text).
function handMadeModels() {
  const weights = new Float32Array(kEncoderDim * kFeatures);
  for (let c = 0; c < 8; c += 1) weights[c * kFeatures + c] = 1;
  const encoder = encoderModel({ weights, bias: new Float32Array(kEncoderDim) });

  const embedding = new Float32Array(kVocabulary * kStateDim);
  embedding[5 * kStateDim + 0] = 10;
  embedding[3 * kStateDim + 1] = 10;
  embedding[0 * kStateDim + 2] = 10;
  const decoder = decoderModel({ embedding });

  const encWeights = new Float32Array(kEncoderDim * kVocabulary);
  const decWeights = new Float32Array(kStateDim * kVocabulary);
  const bias = new Float32Array(kVocabulary);
  bias[kBlank] = 1;
  const score = (channel: number, token: number, value: number) => (encWeights[channel * kVocabulary + token] = value);
  score(0, 5, 2);
  score(1, 7, 2);
  score(2, 3, 2);
  score(2, 4, 2);
  score(3, 8, 1);
  score(3, 9, 1);
  score(4, 0, 2);
  const suppress = (dim: number, token: number) => (decWeights[dim * kVocabulary + token] = -50);
  suppress(0, 5);
  suppress(1, 3);
  suppress(1, 4);
  suppress(2, 0);
  const joint = jointModel({ encWeights, decWeights, bias });
  return { "encoder_int8.onnx": encoder, "decoder.onnx": decoder, "joint.onnx": joint, "tokens.txt": tokenList(tokens()) };
}

// Features whose every fourth frame is one-hot on the given channel (-1: all zero).
function features(channels: number[]) {
  const frames = channels.length * 4;
  const data = new Float32Array(kMelBands * frames);
  channels.forEach((c, step) => {
    if (c >= 0) data[c * frames + step * 4] = 1;
  });
  return { data, frames };
}

// WebAssembly compiles slowly on a loaded machine: these tests allow for it.
describe("speech recognizer", { timeout: 30_000 }, () => {
  it("decodes greedily: the symbol limit per step, ties, the blank and id 0", async () => {
    const recognizer = await SpeechRecognizer.load(loader(handMadeModels()));
    const steps = await recognizer.encode(features([1, 0, 2, 3, 4, -1]));
    expect(steps.length).toBe(6);
    expect(steps[2]![2]).toBe(1);
    const ids = await recognizer.decodeFeatures(features([1, 0, 2, 3, 4, -1]));
    expect(ids).toEqual([7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 5, 3, 0]);
    expect(tokenText(recognizer.tokens, ids)).toBe("аааааааааавет мир");
    await recognizer.release();
  });

  it("yields nothing for a chunk that is too short or silent", async () => {
    const recognizer = await SpeechRecognizer.load(loader(handMadeModels()));
    expect(await recognizer.recognize(new Float32Array(1_599).fill(0.5))).toBe("");
    expect(await recognizer.recognize(new Float32Array(16_000).fill(0.0001))).toBe("");
    await recognizer.release();
  });

  it("recognises speech-like sound with the shipped stand-ins and silence as nothing", async () => {
    const files = {
      "encoder_int8.onnx": standInEncoder(),
      "decoder.onnx": standInDecoder(),
      "joint.onnx": standInJoint(),
      "tokens.txt": tokenList(standInTokens()),
    };
    const recognizer = await SpeechRecognizer.load(loader(files));
    // Broadband sound at a speaking level.
    const random = seeded(3);
    const noise = new Float32Array(16_000);
    for (let i = 0; i < noise.length; i += 1) noise[i] = (random() - 0.5) * 0.4;
    const text = await recognizer.recognize(noise);
    expect(text).toMatch(/^[а-я ]+$/);
    expect(await recognizer.recognize(noise)).toBe(text);
    const quiet = new Float32Array(16_000);
    quiet[100] = 0.001; // above the silence threshold, far below speech
    expect(await recognizer.recognize(quiet)).toBe("");
    await recognizer.release();
  });

  it.each([
    ["no token list", {}, "Нет словаря"],
    ["a token list without the blank at 1024", { "tokens.txt": "a 0\nb 1\n" }, "Повреждён словарь"],
  ])("refuses %s", async (_name, files, error) => {
    await expect(SpeechRecognizer.load(loader({ ...handMadeModels(), "tokens.txt": undefined as never, ...files }))).rejects.toThrow(error);
  });
});

describe("greedy choice and token text", () => {
  it.each([
    ["a single best", [0, 3, 1], 1, 1],
    ["a tie goes to the lower id", [0, 3, 3], 1, 1],
    ["a tie with the blank goes to the blank", [0, 3, 1], 3, kBlank],
    ["the blank alone", [0, 0, 0], 5, kBlank],
  ])("%s", (_name, head, blankScore, expected) => {
    const scores = new Float32Array(kVocabulary);
    scores.set(head as number[]);
    scores[kBlank] = blankScore as number;
    expect(bestToken(scores)).toBe(expected);
  });

  it("reads the token before the first space and replaces the word marker", () => {
    const text = Array.from({ length: 1025 }, (_, i) => (i === 1024 ? "<blk> 1024" : i === 1 ? "▁при 1" : i === 2 ? "вет 2 extra" : `x${i} ${i}`)).join("\r\n");
    const list = parseTokens(text + "\n");
    expect(list.length).toBe(1025);
    expect(tokenText(list, [1, 2, 0, 1])).toBe("привет при");
  });
});
