// The messages between the page and the transcription worker.

export interface TranscribeRequest {
  type: "transcribe";
  id: number;
  audio: ArrayBuffer; // the Ogg Opus file
}

export type WorkerReply =
  | { type: "progress"; id: number }
  | { type: "done"; id: number; text: string }
  | { type: "failed"; id: number; error: string };

export const errTranscriptionFailed = "Не удалось расшифровать запись";
