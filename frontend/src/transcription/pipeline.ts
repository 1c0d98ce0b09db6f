// One recording to text: the Ogg Opus file decoded at 16 kHz mono in slices of 8,192 bytes, cut
// into chunks of at most 14 seconds, each chunk recognised as it completes (reporting progress);
// the chunks' texts joined with single spaces.

import { Chunker } from "./chunker";

export const errBrokenRecording = "Повреждённая запись";
const kSlice = 8_192;

export interface DecodedAudio {
  channelData: Float32Array[];
  samplesDecoded: number;
  errors: unknown[];
}

export interface AudioDecoder {
  decode(data: Uint8Array): DecodedAudio | Promise<DecodedAudio>;
  flush(): DecodedAudio | Promise<DecodedAudio>;
}

export interface ChunkRecognizer {
  recognize(samples: Float32Array): Promise<string>;
}

function mono(audio: DecodedAudio): Float32Array {
  if (audio.errors.length > 0) throw new Error(errBrokenRecording);
  const channels = audio.channelData;
  const length = audio.samplesDecoded;
  if (channels.length <= 1) return (channels[0] ?? new Float32Array(0)).slice(0, length);
  const out = new Float32Array(length);
  for (const channel of channels) for (let i = 0; i < length; i += 1) out[i] += channel[i]! / channels.length;
  return out;
}

export async function recognizeSamples(source: AsyncIterable<Float32Array>, recognizer: ChunkRecognizer, progress: () => void): Promise<string> {
  const chunker = new Chunker();
  const texts: string[] = [];
  const recognize = async (chunk: Float32Array) => {
    const text = await recognizer.recognize(chunk);
    if (text !== "") texts.push(text);
    progress();
  };
  for await (const samples of source) for (const chunk of chunker.push(samples)) await recognize(chunk);
  await recognize(chunker.finish());
  return texts.join(" ");
}

export async function* decodeOgg(bytes: Uint8Array, decoder: AudioDecoder): AsyncIterable<Float32Array> {
  for (let offset = 0; offset < bytes.length; offset += kSlice) {
    yield mono(await decoder.decode(bytes.subarray(offset, Math.min(bytes.length, offset + kSlice))));
  }
  yield mono(await decoder.flush());
}

// The whole recording: a file that decodes to no samples at all is broken.
export async function transcribeOgg(bytes: Uint8Array, decoder: AudioDecoder, recognizer: ChunkRecognizer, progress: () => void): Promise<string> {
  let decoded = 0;
  async function* counted(): AsyncIterable<Float32Array> {
    for await (const samples of decodeOgg(bytes, decoder)) {
      decoded += samples.length;
      yield samples;
    }
  }
  const text = await recognizeSamples(counted(), recognizer, progress);
  if (decoded === 0 && bytes.length > 0) throw new Error(errBrokenRecording);
  return text;
}
