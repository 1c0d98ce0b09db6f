// The Ogg Opus decoder the transcription uses: mono or more channels at 16 kHz, the model's rate
// (Opus decodes at 16 kHz natively, so nothing is resampled afterwards).

import { OggOpusDecoder } from "ogg-opus-decoder";
import type { AudioDecoder } from "./pipeline";

export interface OpenDecoder extends AudioDecoder {
  free(): void;
}

export async function openOggDecoder(): Promise<OpenDecoder> {
  // The package's types know only its default rate; the option is documented and checked in tests.
  const decoder = new OggOpusDecoder({ sampleRate: 16_000 } as ConstructorParameters<typeof OggOpusDecoder>[0]);
  await decoder.ready;
  return decoder as unknown as OpenDecoder;
}
