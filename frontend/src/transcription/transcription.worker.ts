// The transcription worker: loads the speech model once from the page's model folder, then
// recognises one recording per request, reporting progress after the model is loaded and after
// each chunk. A failure is reported with its own text where it has one the user can act on.

import { OggOpusDecoder } from "ogg-opus-decoder";
import { decodeOgg, errBrokenRecording, recognizeSamples, type AudioDecoder } from "./pipeline";
import { SpeechRecognizer } from "./recognizer";
import { errBadTokens, errNoTokens } from "./tokens";
import { errTranscriptionFailed, type TranscribeRequest, type WorkerReply } from "./worker_messages";

const kModelFolder = "/vendor/gigaam/";
const kOwnTexts = new Set([errBrokenRecording, errNoTokens, errBadTokens]);

const scope = self as unknown as { postMessage(reply: WorkerReply): void; onmessage: ((e: MessageEvent<TranscribeRequest>) => void) | null };

let recognizer: Promise<SpeechRecognizer> | null = null;

async function loadFile(name: string): Promise<Uint8Array | null> {
  const response = await fetch(new URL(kModelFolder + name, self.location.origin), { cache: "no-store" });
  if (response.status === 404) return null;
  if (!response.ok) throw new Error(`${name}: HTTP ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

async function transcribe(request: TranscribeRequest): Promise<string> {
  recognizer ??= SpeechRecognizer.load(loadFile);
  const model = await recognizer.catch((error: unknown) => {
    recognizer = null;
    throw error;
  });
  scope.postMessage({ type: "progress", id: request.id });
  // The decoder gives 16 kHz directly; its types know only the default rate.
  const decoder = new OggOpusDecoder({ sampleRate: 16_000 } as ConstructorParameters<typeof OggOpusDecoder>[0]);
  await decoder.ready;
  try {
    let decoded = 0;
    const counted = async function* (source: AsyncIterable<Float32Array>) {
      for await (const samples of source) {
        decoded += samples.length;
        yield samples;
      }
    };
    const audio = new Uint8Array(request.audio);
    const text = await recognizeSamples(counted(decodeOgg(audio, decoder as unknown as AudioDecoder)), model, () =>
      scope.postMessage({ type: "progress", id: request.id }),
    );
    if (decoded === 0 && audio.length > 0) throw new Error(errBrokenRecording);
    return text;
  } finally {
    decoder.free();
  }
}

scope.onmessage = (event) => {
  const request = event.data;
  transcribe(request).then(
    (text) => scope.postMessage({ type: "done", id: request.id, text }),
    (error: unknown) => {
      const message = error instanceof Error ? error.message : "";
      scope.postMessage({ type: "failed", id: request.id, error: kOwnTexts.has(message) ? message : errTranscriptionFailed });
    },
  );
};
