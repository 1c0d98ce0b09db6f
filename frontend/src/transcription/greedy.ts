// Greedy RNN-T decoding. The prediction network starts from the blank with zero states; for each
// encoder step the joint network scores the step against the current prediction up to ten times:
// the best token (ties to the lower id, the blank whenever it ties with the best) ends the step
// when it is the blank, and otherwise is emitted and advances the prediction network.

import { kBlankId } from "./tokens";

export const kMaxSymbolsPerStep = 10;

export interface Prediction {
  output: Float32Array;
  state: unknown;
}

export interface RnntNetworks {
  // The prediction network after `token`, from `state` (null: the zero states).
  predict(token: number, state: unknown): Promise<Prediction>;
  // The scores of ids 0 to 1024 for one encoder step and one prediction.
  joint(step: Float32Array, prediction: Float32Array): Promise<Float32Array>;
}

export function bestToken(scores: Float32Array): number {
  let best = 0;
  for (let id = 1; id <= kBlankId; id += 1) if (scores[id]! > scores[best]!) best = id;
  return scores[kBlankId] === scores[best] ? kBlankId : best;
}

// `steps` are the encoder's output steps (768 values each); the result the emitted ids.
export async function greedyDecode(networks: RnntNetworks, steps: readonly Float32Array[]): Promise<number[]> {
  const ids: number[] = [];
  let prediction = await networks.predict(kBlankId, null);
  for (const step of steps) {
    for (let symbol = 0; symbol < kMaxSymbolsPerStep; symbol += 1) {
      const token = bestToken(await networks.joint(step, prediction.output));
      if (token === kBlankId) break;
      ids.push(token);
      prediction = await networks.predict(token, prediction.state);
    }
  }
  return ids;
}
