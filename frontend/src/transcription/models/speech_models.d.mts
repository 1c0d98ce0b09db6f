// Types of the model builders (speech_models.mjs is plain JavaScript so the build can run it
// with node alone).

export const kFeatures: number;
export const kEncoderDim: number;
export const kStateDim: number;
export const kVocabulary: number;
export const kBlank: number;
export const kSubsampling: number;

export function encoderModel(options: { weights: Float32Array; bias: Float32Array; layers?: number; mix?: Float32Array }): Uint8Array;
export function decoderModel(options: { embedding: Float32Array; hScale?: number }): Uint8Array;
export function jointModel(options: { encWeights: Float32Array; decWeights: Float32Array; bias: Float32Array }): Uint8Array;
export function tokenList(tokens: readonly string[]): string;
export function seeded(seed: number): () => number;
export function standInTokens(): string[];
export function standInEncoder(options?: { layers?: number }): Uint8Array;
export function standInDecoder(): Uint8Array;
export function standInJoint(): Uint8Array;
