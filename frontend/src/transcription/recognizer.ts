// The speech model in ONNX Runtime Web (WebAssembly, one thread, no memory arena): the encoder
// turns a chunk's features into 768-value steps, and greedy RNN-T decoding over the decoder and
// joint network turns those into tokens.

import * as ort from "onnxruntime-web/wasm";
import { logMelFeatures, kMelBands, type Features } from "./features";
import { greedyDecode, type Prediction, type RnntNetworks } from "./greedy";
import { errNoTokens, parseTokens, tokenText } from "./tokens";

const kEncoderDim = 768;
const kStateDim = 320;
// Chunks shorter than 0.1 s, or without any sample above this magnitude, hold no speech.
const kShortestChunk = 1_600;
const kSilence = 0.0001;

export const kModelFiles = { encoder: "encoder_int8.onnx", decoder: "decoder.onnx", joint: "joint.onnx", tokens: "tokens.txt" } as const;

// Fetches one of the model's files; null when it does not exist.
export type ModelFileLoader = (name: string) => Promise<Uint8Array | null>;

const sessionOptions: ort.InferenceSession.SessionOptions = {
  executionProviders: ["wasm"],
  enableCpuMemArena: false,
  graphOptimizationLevel: "all",
};

async function session(load: ModelFileLoader, name: string): Promise<ort.InferenceSession> {
  const bytes = await load(name);
  if (!bytes) throw new Error(`${name} is missing`);
  return ort.InferenceSession.create(bytes, sessionOptions);
}

interface States {
  h: ort.Tensor;
  c: ort.Tensor;
}

export class SpeechRecognizer implements RnntNetworks {
  private constructor(
    private readonly encoder: ort.InferenceSession,
    private readonly decoder: ort.InferenceSession,
    private readonly joiner: ort.InferenceSession,
    readonly tokens: readonly string[],
  ) {}

  static async load(load: ModelFileLoader): Promise<SpeechRecognizer> {
    ort.env.wasm.numThreads = 1;
    const tokenBytes = await load(kModelFiles.tokens);
    if (!tokenBytes) throw new Error(errNoTokens);
    const tokens = parseTokens(new TextDecoder().decode(tokenBytes));
    const encoder = await session(load, kModelFiles.encoder);
    const decoder = await session(load, kModelFiles.decoder);
    const joiner = await session(load, kModelFiles.joint);
    return new SpeechRecognizer(encoder, decoder, joiner, tokens);
  }

  // The text of one chunk of 16 kHz samples.
  async recognize(samples: Float32Array): Promise<string> {
    if (samples.length < kShortestChunk || !samples.some((s) => Math.abs(s) > kSilence)) return "";
    return tokenText(this.tokens, await this.decodeFeatures(logMelFeatures(samples)));
  }

  // The token ids the features decode to.
  async decodeFeatures(features: Features): Promise<number[]> {
    return greedyDecode(this, await this.encode(features));
  }

  async encode({ data, frames }: Features): Promise<Float32Array[]> {
    if (frames === 0) return [];
    const result = await this.encoder.run({
      audio_signal: new ort.Tensor("float32", data, [1, kMelBands, frames]),
      length: new ort.Tensor("int64", BigInt64Array.from([BigInt(frames)]), [1]),
    });
    const encoded = result["encoded"]!;
    const available = encoded.dims[2] ?? 0;
    const declared = Number((result["encoded_len"]!.data as Int32Array | BigInt64Array)[0]);
    const count = Math.max(0, Math.min(available, declared));
    const values = encoded.data as Float32Array;
    const steps: Float32Array[] = [];
    for (let t = 0; t < count; t += 1) {
      const step = new Float32Array(kEncoderDim);
      for (let c = 0; c < kEncoderDim; c += 1) step[c] = values[c * available + t]!;
      steps.push(step);
    }
    return steps;
  }

  async predict(token: number, state: unknown): Promise<Prediction> {
    const previous = state as States | null;
    const zeros = () => new ort.Tensor("float32", new Float32Array(kStateDim), [1, 1, kStateDim]);
    const result = await this.decoder.run({
      x: new ort.Tensor("int32", Int32Array.from([token]), [1, 1]),
      "h.1": previous?.h ?? zeros(),
      "c.1": previous?.c ?? zeros(),
    });
    return { output: result["dec"]!.data as Float32Array, state: { h: result["h"]!, c: result["c"]! } satisfies States };
  }

  async joint(step: Float32Array, prediction: Float32Array): Promise<Float32Array> {
    const result = await this.joiner.run({
      enc: new ort.Tensor("float32", step, [1, kEncoderDim, 1]),
      dec: new ort.Tensor("float32", prediction, [1, kStateDim, 1]),
    });
    return result["joint"]!.data as Float32Array;
  }

  async release(): Promise<void> {
    await Promise.all([this.encoder.release(), this.decoder.release(), this.joiner.release()]);
  }
}
