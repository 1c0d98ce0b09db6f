// The live parts of the voice settings: the module the isolation needs (its state, polled while
// it downloads), the microphone check with its meter, and the voice sample recording. Each owns
// its own audio engine with the draft settings, apart from any air.

import { signal } from "@preact/signals";
import type { VoicePreferences } from "../voice/host";
import { kModulePollMs, readModuleStatus, type ModuleStatus } from "./voice_module";
import { SampleCollector, acceptSample, kSampleNoInput, kSampleTimeoutMs } from "./voice_sample";

export const kMonitorFailed = "Не удалось включить прослушивание. Проверьте устройство вывода.";

// The part of the audio engine the checks use.
export interface CheckEngine {
  open(prefs: VoicePreferences, onMicrophoneLost: () => void, onFailure?: (text: string) => void): Promise<{ hasMicrophone: boolean; warning: string }>;
  setMicrophone(enabled: boolean): void;
  setOutputDevice?(id: string): Promise<void>;
  monitor(on: boolean): void;
  record(onChunk: (chunk: Float32Array) => void): Promise<() => void>;
  sampleRate(): number;
  close(): void;
}

export interface VoiceSettingsHost {
  has(method: string): boolean;
  // The web view can open a microphone (the check and the sample need one).
  canCapture(): boolean;
  call(method: string, ...args: unknown[]): Promise<unknown>;
  makeEngine(gateLevel: (rms: number, open: boolean) => void): CheckEngine;
  // The voice session's microphone stays closed while a sample is recorded.
  recording(on: boolean): void;
  // Plays a sample on the output device `output`.
  playSample(sample: string, output: string): Promise<void>;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export interface CheckView {
  starting: boolean;
  // The gate's level (linear RMS) and whether it lets speech through; null before a report.
  rms: number | null;
  open: boolean;
  listening: boolean;
}

export interface RecordingView {
  secondsLeft: number;
  bars: readonly number[];
}

function textOf(error: unknown): string {
  return typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
}

export class VoiceSettings {
  // null: the state could not be read.
  readonly module = signal<ModuleStatus | null>(null);
  readonly moduleRead = signal(false);
  readonly check = signal<CheckView | null>(null);
  readonly checkError = signal("");
  readonly recording = signal<RecordingView | null>(null);
  readonly sampleError = signal("");
  private poll: unknown = null;
  private checkEngine: CheckEngine | null = null;
  private checkRun = 0;
  private pendingCheck: VoicePreferences | null = null;
  private recordRun = 0;
  private recordEngine: CheckEngine | null = null;
  private recordTimer: unknown = null;
  private stopRecording: (() => void) | null = null;

  constructor(private readonly host: VoiceSettingsHost) {}

  get offered(): boolean {
    return this.host.has("VoiceModuleStatus");
  }

  get canCapture(): boolean {
    return this.host.canCapture();
  }

  get canDownload(): boolean {
    return this.host.has("DownloadVoiceModule");
  }

  async refreshModule(): Promise<void> {
    if (!this.offered) return;
    try {
      this.take(await this.host.call("VoiceModuleStatus"));
    } catch {
      this.take(null);
    }
  }

  async download(): Promise<void> {
    if (!this.host.has("DownloadVoiceModule")) return;
    if (this.module.peek() === null) return this.refreshModule();
    try {
      this.take(await this.host.call("DownloadVoiceModule"));
    } catch (error) {
      this.module.value = { ...(this.module.peek() ?? { total: 0, received: 0 }), state: "error", error: textOf(error) };
    }
  }

  private take(raw: unknown): void {
    const status = raw === null ? null : readModuleStatus(raw);
    this.module.value = status;
    this.moduleRead.value = true;
    if (this.poll !== null) this.host.clearTimer(this.poll);
    this.poll = null;
    if (status?.state === "downloading") this.poll = this.host.setTimer(() => void this.refreshModule(), kModulePollMs);
  }

  // The microphone check with the draft settings. A change while it starts is applied once it
  // has started (slider moves during start-up are coalesced into one restart).
  async startCheck(prefs: VoicePreferences): Promise<void> {
    const run = ++this.checkRun;
    this.checkEngine?.close();
    this.checkError.value = "";
    this.pendingCheck = null;
    const listening = this.check.peek()?.listening ?? false;
    this.check.value = { starting: true, rms: null, open: false, listening };
    const engine = this.host.makeEngine((rms, open) => {
      if (run === this.checkRun && this.check.peek()) this.check.value = { ...this.check.peek()!, rms, open };
    });
    this.checkEngine = engine;
    try {
      const mic = await engine.open({ ...prefs, isolationSample: "" }, () => undefined);
      if (run !== this.checkRun) return;
      if (!mic.hasMicrophone) throw mic.warning;
      engine.setMicrophone(true);
      if (listening) await this.applyListening(engine, prefs.outputDevice, true);
    } catch (error) {
      if (run !== this.checkRun) return;
      this.stopCheck();
      this.checkError.value = textOf(error);
      return;
    }
    if (run !== this.checkRun) return;
    this.check.value = { ...this.check.peek()!, starting: false };
    const pending = this.pendingCheck;
    if (pending) void this.startCheck(pending);
  }

  // The draft changed: a running check follows it.
  updateCheck(prefs: VoicePreferences): void {
    const check = this.check.peek();
    if (!check) return;
    if (check.starting) this.pendingCheck = prefs;
    else void this.startCheck(prefs);
  }

  stopCheck(): void {
    this.checkRun++;
    this.pendingCheck = null;
    this.checkEngine?.close();
    this.checkEngine = null;
    this.check.value = null;
  }

  async listen(on: boolean, output: string): Promise<void> {
    const check = this.check.peek();
    if (!check) return;
    this.check.value = { ...check, listening: on };
    if (!this.checkEngine || check.starting) return;
    try {
      await this.applyListening(this.checkEngine, output, on);
    } catch (error) {
      this.checkError.value = textOf(error);
      if (this.check.peek()) this.check.value = { ...this.check.peek()!, listening: false };
    }
  }

  private async applyListening(engine: CheckEngine, output: string, on: boolean): Promise<void> {
    try {
      if (on && output !== "") await engine.setOutputDevice?.(output);
      engine.monitor(on);
    } catch {
      engine.monitor(false);
      throw kMonitorFailed;
    }
  }

  get moduleReady(): boolean {
    return this.module.peek()?.state === "ready";
  }

  // Records five seconds with the draft settings; resolves with the accepted sample or "" (the
  // reason is in `sampleError`).
  async recordSample(prefs: VoicePreferences): Promise<string> {
    if (!this.moduleReady || this.recording.peek()) return "";
    this.stopCheck();
    const run = ++this.recordRun;
    this.sampleError.value = "";
    this.recording.value = { secondsLeft: 5, bars: [] };
    this.host.recording(true);
    const engine = this.host.makeEngine(() => undefined);
    this.recordEngine = engine;
    return new Promise<string>((resolve) => {
      const finish = (result: { sample: string } | { error: string }) => {
        if (run !== this.recordRun) return;
        this.endRecording();
        if ("error" in result) this.sampleError.value = result.error;
        resolve("sample" in result ? result.sample : "");
      };
      this.recordTimer = this.host.setTimer(() => finish({ error: kSampleNoInput }), kSampleTimeoutMs);
      void (async () => {
        try {
          const mic = await engine.open({ ...prefs, isolationSample: "" }, () => finish({ error: kSampleNoInput }));
          if (run !== this.recordRun) return;
          if (!mic.hasMicrophone) throw mic.warning;
          engine.setMicrophone(true);
          const collector = new SampleCollector(engine.sampleRate());
          const stop = await engine.record((chunk) => {
            if (run !== this.recordRun) return;
            collector.add(chunk);
            this.recording.value = { secondsLeft: collector.secondsLeft, bars: [...collector.bars] };
            if (collector.done) finish(acceptSample(collector.samples(), collector.rate));
          });
          if (run !== this.recordRun) stop();
          else this.stopRecording = stop;
        } catch (error) {
          finish({ error: textOf(error) });
        }
      })();
    });
  }

  cancelRecording(): void {
    if (!this.recording.peek()) return;
    this.recordRun++;
    this.endRecording();
  }

  private endRecording(): void {
    if (this.recordTimer !== null) this.host.clearTimer(this.recordTimer);
    this.recordTimer = null;
    this.stopRecording?.();
    this.stopRecording = null;
    this.recordEngine?.close();
    this.recordEngine = null;
    this.recording.value = null;
    this.host.recording(false);
  }

  playSample(sample: string, output: string): Promise<void> {
    return this.host.playSample(sample, output);
  }

  // Nobody looks at the download's progress (reading the state again resumes it).
  stopPolling(): void {
    if (this.poll !== null) this.host.clearTimer(this.poll);
    this.poll = null;
  }

  dispose(): void {
    this.stopCheck();
    this.cancelRecording();
    this.stopPolling();
  }
}
