// Sets up transcription when the backend offers the speech-model methods: the worker queue, the
// page's service, and the speech model the protocol offers to the server for voice replies.

import { available } from "../capabilities";
import type { Bridge } from "../bridge";
import type { SpeechModel } from "../protocol/protocol";
import { TranscriptionService, transcriptionService } from "./service";
import { Transcriber } from "./transcriber";

export interface TranscriptionSetup {
  service: TranscriptionService;
  speech: SpeechModel;
}

// `connection` gives the file connection whose local copies are read; `onReady` runs when the
// model becomes ready.
export function installTranscription(bridge: Bridge, connection: () => string, onReady: () => void): TranscriptionSetup | null {
  if (!available("transcription", (m) => bridge.has(m))) return null;
  const transcriber = new Transcriber({
    makeWorker: () => new Worker(new URL("./transcription.worker.ts", import.meta.url), { type: "module", name: "transcription" }),
  });
  const service = new TranscriptionService({ bridge, transcriber, onReady });
  transcriptionService.value = service;
  void service.checkReady();
  return {
    service,
    speech: {
      ready: () => service.ready.value === true,
      transcribe: (job) => service.transcribeAttachment(job.attachmentId, connection()),
    },
  };
}
