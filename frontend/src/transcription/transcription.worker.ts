// The transcription worker: loads the speech model once from the page's model folder, then
// recognises one recording per request, reporting progress after the model is loaded and after
// each chunk. A failure is reported with its own text where it has one the user can act on.

import { openOggDecoder } from "./ogg_decoder";
import { errBrokenRecording, transcribeOgg } from "./pipeline";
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
  const decoder = await openOggDecoder();
  try {
    return await transcribeOgg(new Uint8Array(request.audio), decoder, model, () =>
      scope.postMessage({ type: "progress", id: request.id }),
    );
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
