// One video note being recorded: the camera and microphone, "Начать запись" and "Завершить
// запись" with the timer against the one-minute limit, the take's preview and its hand-over to
// the sender. Hiding the page before the take is sent, or closing, discards it.

import { batch, signal } from "@preact/signals";
import { microphoneErrorKind } from "./capture";
import { kNoteAudioBitRate, kNoteFrameRate, kNoteHeight, kNoteMaxSeconds, kNoteVideoBitRate, kNoteWidth } from "./limits";
import type { NoteFormat } from "./note_formats";
import { kNoteTexts } from "./texts";

export type NotePhase = "connecting" | "camera" | "recording" | "preview" | "error";

export interface NoteTake {
  blob: Blob;
  // The take is WebM and must become MP4 before sending.
  convert: boolean;
}

// The part of MediaRecorder the note uses.
export interface NoteMediaRecorder {
  ondataavailable: ((e: { data: Blob }) => void) | null;
  onstop: (() => void) | null;
  onerror: (() => void) | null;
  start(timeslice?: number): void;
  stop(): void;
  readonly state: string;
}

export interface NoteDeps {
  format(): NoteFormat | null;
  openMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  makeRecorder(stream: MediaStream, options: MediaRecorderOptions): NoteMediaRecorder;
  inputDevice(): string;
  every(ms: number, tick: () => void): () => void;
  now(): number;
}

export class NoteRecorder {
  // null: the dialog is closed.
  readonly phase = signal<NotePhase | null>(null);
  readonly stream = signal<MediaStream | null>(null);
  readonly seconds = signal(0);
  readonly take = signal<NoteTake | null>(null);
  readonly error = signal("");
  private recorder: NoteMediaRecorder | null = null;
  private stopTicks: (() => void) | null = null;
  private startedAt = 0;
  private session = 0;
  private format: NoteFormat | null = null;

  constructor(private readonly deps: NoteDeps) {}

  get open(): boolean {
    return this.phase.peek() !== null;
  }

  async start(): Promise<void> {
    this.release();
    const session = this.session;
    batch(() => {
      this.phase.value = "connecting";
      this.error.value = "";
      this.take.value = null;
      this.seconds.value = 0;
    });
    this.format = this.deps.format();
    const audio: MediaTrackConstraints = { echoCancellation: true };
    const device = this.deps.inputDevice();
    if (device !== "") audio.deviceId = { exact: device };
    let stream: MediaStream;
    try {
      stream = await this.deps.openMedia({
        video: { width: { ideal: kNoteWidth }, height: { ideal: kNoteHeight }, frameRate: { ideal: kNoteFrameRate, max: kNoteFrameRate } },
        audio,
      });
    } catch (err) {
      if (session !== this.session) return;
      const kind = microphoneErrorKind(err);
      return this.fail(kind === "denied" ? kNoteTexts.denied : kind === "missing" ? kNoteTexts.notFound : kNoteTexts.openFailed);
    }
    if (session !== this.session || this.phase.peek() !== "connecting") {
      stream.getTracks().forEach((t) => t.stop());
      return;
    }
    for (const track of stream.getTracks()) track.addEventListener("ended", () => session === this.session && this.trackEnded());
    batch(() => {
      this.stream.value = stream;
      this.phase.value = "camera";
    });
  }

  // "Начать запись".
  record(): void {
    const stream = this.stream.peek();
    if (this.phase.peek() !== "camera" || !stream || !this.format) return;
    const format = this.format;
    const session = this.session;
    let recorder: NoteMediaRecorder;
    const chunks: Blob[] = [];
    try {
      recorder = this.deps.makeRecorder(stream, { mimeType: format.mimeType, videoBitsPerSecond: kNoteVideoBitRate, audioBitsPerSecond: kNoteAudioBitRate });
      recorder.ondataavailable = (e) => {
        if (e.data.size > 0) chunks.push(e.data);
      };
      recorder.onerror = () => session === this.session && this.fail(kNoteTexts.recordFailed);
      recorder.onstop = () => {
        if (session !== this.session || this.phase.peek() !== "recording") return;
        this.stopClock();
        const blob = new Blob(chunks, { type: format.mimeType.split(";")[0] });
        if (blob.size === 0) return this.fail(kNoteTexts.recordFailed);
        this.releaseStream();
        batch(() => {
          this.take.value = { blob, convert: format.convert };
          this.phase.value = "preview";
        });
      };
      recorder.start(1000);
    } catch {
      return this.fail(kNoteTexts.startFailed);
    }
    this.recorder = recorder;
    this.startedAt = this.deps.now();
    this.phase.value = "recording";
    this.stopTicks = this.deps.every(250, () => {
      const seconds = Math.min(kNoteMaxSeconds, (this.deps.now() - this.startedAt) / 1000);
      this.seconds.value = seconds;
      if (seconds >= kNoteMaxSeconds) this.finish();
    });
  }

  // "Завершить запись", or the limit.
  finish(): void {
    if (this.phase.peek() !== "recording" || !this.recorder) return;
    this.stopClock();
    if (this.recorder.state !== "inactive") this.recorder.stop();
  }

  // "Заново": back to the camera.
  again(): void {
    void this.start();
  }

  // The take, handed to the sender; the dialog closes.
  takeForSending(): NoteTake | null {
    const take = this.take.peek();
    if (this.phase.peek() !== "preview" || !take) return null;
    this.close();
    return take;
  }

  // The page was hidden before the take was finished: it is discarded. A finished take waits in
  // its preview.
  hidden(): void {
    const phase = this.phase.peek();
    if (phase === "connecting" || phase === "camera" || phase === "recording") this.close();
  }

  close(): void {
    this.release();
    batch(() => {
      this.phase.value = null;
      this.take.value = null;
    });
  }

  private trackEnded(): void {
    const phase = this.phase.peek();
    if (phase === "recording") this.finish();
    else if (phase === "camera" || phase === "connecting") this.fail(kNoteTexts.tracksEnded);
  }

  private fail(text: string): void {
    this.release();
    batch(() => {
      this.error.value = text;
      this.phase.value = "error";
    });
  }

  private stopClock(): void {
    this.stopTicks?.();
    this.stopTicks = null;
  }

  private releaseStream(): void {
    this.stream.peek()?.getTracks().forEach((t) => t.stop());
    this.stream.value = null;
  }

  private release(): void {
    this.session++;
    this.stopClock();
    const recorder = this.recorder;
    this.recorder = null;
    if (recorder && recorder.state !== "inactive") {
      try {
        recorder.stop();
      } catch {
        // Already stopped by its stream.
      }
    }
    this.releaseStream();
  }
}
