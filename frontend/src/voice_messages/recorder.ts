// One voice message being recorded: the dialog's phase and status, the scrolling wave and the
// clock of recorded time, pause and resume, the limits, the preview of the take and its send.
// The microphone, the timers and the send are handed in, so tests drive all of it by hand.

import { batch, computed, signal } from "@preact/signals";
import { microphoneErrorKind, type CaptureEvents, type OpenCapture, type VoiceCapture } from "./capture";
import { kLevelIntervalMs, kVoiceAutoStopBytes, kVoiceMaxBytes, kVoiceMinSeconds, kVoiceSampleRate } from "./limits";
import { kVoiceTexts } from "./texts";
import { emptyWave, peaksOver, scrolled, type TimedLevel } from "./wave";
import type { VoiceSendOutcome } from "./voice_send";

export type RecorderPhase = "connecting" | "recording" | "paused" | "preparing" | "ready" | "sending" | "error";
// Hold: the button is held and releasing sends; free: opened by keyboard or locked.
export type RecorderMode = "hold" | "free";

export interface Take {
  blob: Blob;
  seconds: number;
  bars: number[];
}

export interface RecorderDeps {
  open: OpenCapture;
  deviceId(): string;
  // Runs `tick` every `ms`; returns the way to stop.
  every(ms: number, tick: () => void): () => void;
  now(): number;
  // Sends the take through the page's queue.
  send(blob: Blob): Promise<VoiceSendOutcome>;
  // The upload's transfer volume while it runs ("" before the first event).
  uploadVolume(): string;
  cancelUpload(): void;
  // How long the encoder may take to give its last pages.
  finishTimeoutMs?: number;
}

// What finishing the recording leads to.
type After = "send" | "preview" | "listen";

export class VoiceRecorder {
  // null: the dialog is closed.
  readonly phase = signal<RecorderPhase | null>(null);
  readonly mode = signal<RecorderMode>("free");
  readonly locked = signal(false);
  readonly wave = signal<number[]>(emptyWave());
  readonly seconds = signal(0);
  readonly take = signal<Take | null>(null);
  // A failure of the microphone (with "Попробовать снова") or of the recording.
  readonly error = signal("");
  readonly retryable = signal(false);
  // What the last send said, shown above the preview.
  readonly sendNote = signal("");
  // The preview should start playing (after "Прослушать перед отправкой").
  readonly autoplay = signal(false);

  readonly status = computed(() => {
    switch (this.phase.value) {
      case "connecting":
        return kVoiceTexts.connecting;
      case "recording":
        return this.locked.value ? kVoiceTexts.locked : kVoiceTexts.recording;
      case "paused":
        return kVoiceTexts.paused;
      case "preparing":
        return kVoiceTexts.preparing;
      case "ready":
        return kVoiceTexts.ready;
      case "sending": {
        const volume = this.deps.uploadVolume();
        return volume !== "" ? kVoiceTexts.uploading + volume : kVoiceTexts.sending;
      }
      default:
        return "";
    }
  });

  private capture: VoiceCapture | null = null;
  private stopTicks: (() => void) | null = null;
  private levels: TimedLevel[] = [];
  private recordedMs = 0;
  private since = 0;
  // Counts openings: an answer for an earlier one changes nothing.
  private session = 0;
  private after: After | null = null;

  constructor(private readonly deps: RecorderDeps) {}

  get open(): boolean {
    return this.phase.peek() !== null;
  }

  // Opens the dialog and the microphone.
  start(mode: RecorderMode): void {
    this.release();
    batch(() => {
      this.mode.value = mode;
      this.locked.value = false;
      this.sendNote.value = "";
      this.autoplay.value = false;
    });
    void this.connect();
  }

  // The held button moved up far enough: releasing it no longer sends.
  lock(): void {
    if (this.mode.peek() !== "hold" || this.phase.peek() === null) return;
    batch(() => {
      this.mode.value = "free";
      this.locked.value = true;
    });
  }

  pause(): void {
    if (this.phase.peek() !== "recording" || !this.capture) return;
    this.recordedMs += this.deps.now() - this.since;
    this.capture.pause();
    this.phase.value = "paused";
  }

  resume(): void {
    if (this.phase.peek() !== "paused" || !this.capture) return;
    this.capture.resume();
    this.since = this.deps.now();
    this.phase.value = "recording";
  }

  // The page was hidden: a running recording pauses.
  hidden(): void {
    this.pause();
  }

  // Releasing the held button, or "Отправить" while recording: finish, then send.
  finishAndSend(): void {
    void this.finish("send");
  }

  // "Прослушать перед отправкой": finish, then play the take.
  listen(): void {
    void this.finish("listen");
  }

  // "Заново": the take is dropped and a new recording starts.
  again(): void {
    if (this.phase.peek() !== "ready" && this.phase.peek() !== "error") return;
    this.start("free");
  }

  // "Попробовать снова" after a microphone failure.
  retry(): void {
    if (this.phase.peek() === "error" && this.retryable.peek()) this.start(this.mode.peek());
  }

  // "Отправить" in the preview.
  async send(): Promise<void> {
    const take = this.take.peek();
    if (this.phase.peek() === "ready" && take) await this.sendTake(take);
  }

  // The close button, Escape or a cancelled pointer: the recording is dropped; during the upload
  // the transfer is cancelled instead.
  close(): void {
    if (this.phase.peek() === "sending") {
      this.deps.cancelUpload();
      return;
    }
    this.release();
    this.phase.value = null;
  }

  // Every tick while recording: a level joins the wave and the clock moves.
  private tick(): void {
    if (this.phase.peek() !== "recording" || !this.capture) return;
    const now = this.deps.now();
    const at = (this.recordedMs + now - this.since) / 1000;
    const level = this.capture.level();
    this.levels.push({ at, level });
    batch(() => {
      this.wave.value = scrolled(this.wave.peek(), level);
      this.seconds.value = at;
    });
  }

  private async connect(): Promise<void> {
    const session = ++this.session;
    batch(() => {
      this.phase.value = "connecting";
      this.error.value = "";
      this.retryable.value = false;
      this.wave.value = emptyWave();
      this.seconds.value = 0;
      this.take.value = null;
    });
    this.levels = [];
    this.recordedMs = 0;
    this.after = null;
    const events: CaptureEvents = {
      onBytes: (total) => {
        if (session === this.session && total >= kVoiceAutoStopBytes) void this.finish("preview");
      },
      onFailure: (kind) => {
        if (session !== this.session || this.phase.peek() === null || this.phase.peek() === "ready" || this.phase.peek() === "sending") return;
        this.fail(kind === "device" ? kVoiceTexts.deviceLost : kVoiceTexts.encoderFailed, false);
      },
    };
    let capture: VoiceCapture;
    try {
      capture = await this.deps.open(this.deps.deviceId(), events);
    } catch (err) {
      if (session !== this.session) return;
      const kind = microphoneErrorKind(err);
      const text = kind === "denied" ? kVoiceTexts.denied : kind === "missing" ? kVoiceTexts.notFound : kVoiceTexts.errorPrefix + messageOf(err);
      this.fail(text, true);
      return;
    }
    if (session !== this.session || this.phase.peek() !== "connecting") {
      capture.close();
      return;
    }
    this.capture = capture;
    this.since = this.deps.now();
    this.phase.value = "recording";
    this.stopTicks = this.deps.every(kLevelIntervalMs, () => this.tick());
    // Released before the microphone answered: the take ends now.
    if (this.after !== null) void this.finish(this.after);
  }

  private async finish(after: After): Promise<void> {
    const phase = this.phase.peek();
    if (phase === "connecting") {
      this.after = after;
      return;
    }
    if ((phase !== "recording" && phase !== "paused") || !this.capture) return;
    const session = this.session;
    const capture = this.capture;
    if (phase === "recording") this.recordedMs += this.deps.now() - this.since;
    const recorded = this.recordedMs / 1000;
    this.stopTicks?.();
    this.stopTicks = null;
    this.capture = null;
    this.phase.value = "preparing";
    const samples = capture.encodedSamples();
    let pages: Uint8Array[];
    try {
      pages = await withTimeout(capture.finish(), this.deps.finishTimeoutMs ?? 10_000);
    } catch {
      capture.close();
      if (session === this.session) this.fail(kVoiceTexts.encoderFailed, false);
      return;
    }
    if (session !== this.session) return;
    // Too short: nothing is sent and the recorder closes without a word.
    if (recorded < kVoiceMinSeconds) {
      this.phase.value = null;
      return;
    }
    const size = pages.reduce((n, p) => n + p.byteLength, 0);
    const encoded = Math.max(samples, capture.encodedSamples());
    if (size === 0 || encoded <= 0) return this.fail(kVoiceTexts.noSamples, false);
    if (size > kVoiceMaxBytes) return this.fail(kVoiceTexts.tooLarge, false);
    const seconds = encoded / kVoiceSampleRate;
    const take: Take = { blob: new Blob(pages as BlobPart[], { type: "audio/ogg" }), seconds, bars: peaksOver(this.levels, recorded) };
    batch(() => {
      this.take.value = take;
      this.seconds.value = seconds;
      this.phase.value = "ready";
      this.autoplay.value = after === "listen";
    });
    if (after === "send") await this.sendTake(take);
  }

  private async sendTake(take: Take): Promise<void> {
    const session = this.session;
    batch(() => {
      this.phase.value = "sending";
      this.sendNote.value = "";
      this.autoplay.value = false;
    });
    const outcome = await this.deps.send(take.blob);
    if (session !== this.session || this.phase.peek() !== "sending") return;
    if (outcome.kind === "sent") {
      this.phase.value = null;
      return;
    }
    batch(() => {
      this.sendNote.value = outcome.kind === "canceled" ? kVoiceTexts.canceled : kVoiceTexts.sendFailed;
      this.phase.value = "ready";
    });
  }

  private fail(text: string, retryable: boolean): void {
    this.release();
    batch(() => {
      this.error.value = text;
      this.retryable.value = retryable;
      this.phase.value = "error";
    });
  }

  // Stops the ticks and the microphone; answers still on their way are ignored.
  private release(): void {
    this.session++;
    this.stopTicks?.();
    this.stopTicks = null;
    this.capture?.close();
    this.capture = null;
  }
}

function messageOf(err: unknown): string {
  if (err instanceof Error || err instanceof DOMException) return err.message || err.name;
  return String(err);
}

function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("timeout")), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}
