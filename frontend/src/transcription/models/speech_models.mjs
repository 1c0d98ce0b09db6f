// The three networks of the RNN-T speech model with the real model's input and output names and
// shapes, built from given weights:
//   encoder: "audio_signal" float (1, 64, frames), "length" int64 (1)
//            → "encoded" float (1, 768, steps), "encoded_len" int32 (1); steps = ceil(frames / 4)
//   decoder: "x" int32 (1, 1), "h.1" and "c.1" float (1, 1, 320)
//            → "dec" float (1, 320, 1), "h" and "c" float (1, 1, 320)
//   joint:   "enc" float (1, 768, 1), "dec" float (1, 320, 1) → "joint" float (1, 1, 1, 1025)
// The stand-ins compute simple linear maps so tests can work their outputs out by hand.

import { FLOAT, INT32, INT64, floats, int64s, model, node, tensor, value } from "./onnx_writer.mjs";

export const kFeatures = 64;
export const kEncoderDim = 768;
export const kStateDim = 320;
export const kVocabulary = 1025;
export const kBlank = 1024;
export const kSubsampling = 4;

// encoded = (weights · features + bias) at every fourth frame. `weights` is (768 × 64) row-major,
// `bias` 768 values. `layers` adds that many 768 × 768 matrix products with a tanh after each
// (weights `mix`), to give a model of the real encoder's cost class for benchmarks.
export function encoderModel({ weights, bias, layers = 0, mix }) {
  const nodes = [
    node("MatMul", ["W", "audio_signal"], ["projected"]),
    node("Add", ["projected", "B"], ["biased"]),
  ];
  const initializers = [floats("W", [kEncoderDim, kFeatures], weights), floats("B", [kEncoderDim, 1], bias)];
  let last = "biased";
  if (layers > 0) {
    initializers.push(floats("M", [kEncoderDim, kEncoderDim], mix));
    for (let i = 0; i < layers; i += 1) {
      nodes.push(node("MatMul", ["M", last], [`mixed${i}`]));
      nodes.push(node("Tanh", [`mixed${i}`], [`layer${i}`]));
      last = `layer${i}`;
    }
  }
  nodes.push(node("Slice", [last, "starts", "ends", "axes", "steps"], ["encoded"]));
  nodes.push(node("Add", ["length", "round"], ["rounded"]));
  nodes.push(node("Div", ["rounded", "sub"], ["steps_len"]));
  nodes.push(node("Cast", ["steps_len"], ["encoded_len"], { to: INT32 }));
  initializers.push(
    int64s("starts", [0]),
    int64s("ends", [Number.MAX_SAFE_INTEGER]),
    int64s("axes", [2]),
    int64s("steps", [kSubsampling]),
    int64s("round", [kSubsampling - 1]),
    int64s("sub", [kSubsampling]),
  );
  return model({
    name: "encoder",
    inputs: [value("audio_signal", FLOAT, [1, kFeatures, "frames"]), value("length", INT64, [1])],
    outputs: [value("encoded", FLOAT, [1, kEncoderDim, "steps"]), value("encoded_len", INT32, [1])],
    nodes,
    initializers,
  });
}

// h = tanh(embedding[x] + hScale · h.1); c = c.1 + embedding[x]; dec = h as (1, 320, 1).
// `embedding` is (1025 × 320) row-major.
export function decoderModel({ embedding, hScale = 0.5 }) {
  return model({
    name: "decoder",
    inputs: [value("x", INT32, [1, 1]), value("h.1", FLOAT, [1, 1, kStateDim]), value("c.1", FLOAT, [1, 1, kStateDim])],
    outputs: [value("dec", FLOAT, [1, kStateDim, 1]), value("h", FLOAT, [1, 1, kStateDim]), value("c", FLOAT, [1, 1, kStateDim])],
    nodes: [
      node("Gather", ["E", "x"], ["embedded"], { axis: 0 }),
      node("Mul", ["h.1", "S"], ["kept"]),
      node("Add", ["embedded", "kept"], ["summed"]),
      node("Tanh", ["summed"], ["h"]),
      node("Add", ["c.1", "embedded"], ["c"]),
      node("Transpose", ["h"], ["dec"], { perm: [0, 2, 1] }),
    ],
    initializers: [floats("E", [kVocabulary, kStateDim], embedding), floats("S", [1], [hScale])],
  });
}

// joint = enc · encWeights + dec · decWeights + bias, with encWeights (768 × 1025) and decWeights
// (320 × 1025) row-major.
export function jointModel({ encWeights, decWeights, bias }) {
  return model({
    name: "joint",
    inputs: [value("enc", FLOAT, [1, kEncoderDim, 1]), value("dec", FLOAT, [1, kStateDim, 1])],
    outputs: [value("joint", FLOAT, [1, 1, 1, kVocabulary])],
    nodes: [
      node("Transpose", ["enc"], ["encRow"], { perm: [0, 2, 1] }),
      node("Transpose", ["dec"], ["decRow"], { perm: [0, 2, 1] }),
      node("MatMul", ["encRow", "WE"], ["fromEnc"]),
      node("MatMul", ["decRow", "WD"], ["fromDec"]),
      node("Add", ["fromEnc", "fromDec"], ["sum"]),
      node("Add", ["sum", "BJ"], ["scores"]),
      node("Reshape", ["scores", "shape"], ["joint"]),
    ],
    initializers: [
      floats("WE", [kEncoderDim, kVocabulary], encWeights),
      floats("WD", [kStateDim, kVocabulary], decWeights),
      floats("BJ", [kVocabulary], bias),
      tensor("shape", [4], BigInt64Array.from([1n, 1n, 1n, BigInt(kVocabulary)])),
    ],
  });
}

// The token list: one "text id" line per token, the blank last.
export function tokenList(tokens) {
  return tokens.map((t, i) => `${t} ${i}`).join("\n") + "\n";
}

// A seeded generator (mulberry32), so the stand-ins are the same bytes on every build.
export function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The stand-ins the page ships and the devserver offers. Channel 0 of the encoder is the mean
// log-mel energy (shifted so that silence, ln 1e-9 ≈ −20.7, stays far below zero), channel 1 a constant: the blank
// wins over silence, and over speech the tokens' small random weights pick a syllable, with the
// decoder state moving the choice on after each one.
const kSyllables = ["а", "о", "е", "и", "у", "ма", "ре", "ви", "ко", "на", "ти", "ло", "ра", "се", "ду", "мы"];

export function standInTokens() {
  const tokens = ["<unk>"];
  for (let i = 1; i < kBlank; i += 1) {
    const syllable = kSyllables[i % kSyllables.length] + (i >= kSyllables.length ? kSyllables[(i >> 4) % kSyllables.length] : "");
    tokens.push(i % 5 === 1 ? `▁${syllable}` : syllable);
  }
  tokens.push("<blk>");
  return tokens;
}

export function standInEncoder(options = {}) {
  const weights = new Float32Array(kEncoderDim * kFeatures);
  const bias = new Float32Array(kEncoderDim);
  for (let f = 0; f < kFeatures; f += 1) weights[f] = 1 / kFeatures;
  bias[0] = 12;
  bias[1] = 1;
  const { layers = 0 } = options;
  let mix;
  if (layers > 0) {
    const random = seeded(7);
    mix = new Float32Array(kEncoderDim * kEncoderDim);
    for (let i = 0; i < mix.length; i += 1) mix[i] = (random() - 0.5) * 0.05;
    for (let i = 0; i < kEncoderDim; i += 1) mix[i * kEncoderDim + i] = 1;
  }
  return encoderModel({ weights, bias, layers, mix });
}

export function standInDecoder() {
  const random = seeded(11);
  const embedding = new Float32Array(kVocabulary * kStateDim);
  for (let i = 0; i < embedding.length; i += 1) embedding[i] = random() - 0.5;
  return decoderModel({ embedding });
}

export function standInJoint() {
  const random = seeded(13);
  const encWeights = new Float32Array(kEncoderDim * kVocabulary);
  const decWeights = new Float32Array(kStateDim * kVocabulary);
  const bias = new Float32Array(kVocabulary);
  for (let t = 0; t < kBlank; t += 1) encWeights[t] = random() * 0.5;
  encWeights[kVocabulary + kBlank] = 1; // channel 1 → blank
  for (let i = 0; i < decWeights.length; i += 1) decWeights[i] = (random() - 0.5) * 0.2;
  for (let s = 0; s < kStateDim; s += 1) decWeights[s * kVocabulary + kBlank] = 0;
  return jointModel({ encWeights, decWeights, bias });
}
