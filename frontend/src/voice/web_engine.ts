// The audio engine on Web Audio: a 48 kHz context, the microphone graph (gain → noise gate →
// analyser → mono destination) whose destination track is the one outgoing track of the
// session, the direct capture behind a 10 kHz low-pass, and one analyser → gain chain per
// participant into a shared output gain (volume and deafen).

import foregroundUrl from "./worklets/foreground.ts?worker&url";
import directCaptureUrl from "./worklets/direct_capture.ts?worker&url";
import isolationUrl from "./worklets/voice_isolation.ts?worker&url";
import sampleUrl from "./worklets/voice_sample.ts?worker&url";
import { IsolationStage, kIsolationFailed, openIsolationStream, type IsolationBackend } from "./isolation";
import type { IsolationBlock } from "./isolation_blocks";
import { kFrameRate, kFrameSamples } from "./frame";
import { joinSound } from "./join_sound";
import type { AudioEngine, MicrophoneResult, PeerOutput } from "./engine";
import type { VoicePreferences } from "./host";
import { kVoiceTexts } from "./texts";

const kGateReadyMs = 5000;

// getUserMedia failures after which the session continues listening only.
const kListenOnly: Record<string, string> = {
  NotFoundError: kVoiceTexts.noMicrophone,
  NotAllowedError: "Нет доступа к микрофону",
  OverconstrainedError: "Выбранный микрофон не найден",
  NotReadableError: "Микрофон занят другой программой",
};

export function microphoneWarning(error: unknown): string | null {
  const name = (error as { name?: unknown } | null)?.name;
  return typeof name === "string" && name in kListenOnly ? kListenOnly[name]! : null;
}

function rmsLevel(analyser: AnalyserNode, buffer: Float32Array<ArrayBuffer>): number {
  analyser.getFloatTimeDomainData(buffer);
  let sum = 0;
  for (let i = 0; i < buffer.length; i++) sum += buffer[i]! * buffer[i]!;
  return Math.min(1, 4 * Math.sqrt(sum / buffer.length));
}

// The page can send the context's sound to a chosen output device.
export function canChooseOutput(): boolean {
  return typeof AudioContext !== "undefined" && "setSinkId" in AudioContext.prototype;
}

// The part of the microphone graph in front of the analyser: rebuilt whole when the devices
// or filters change, so the outgoing track behind it never changes.
interface InputGraph {
  tracks: MediaStreamTrack[];
  nodes: AudioNode[];
  gate: AudioWorkletNode | null;
  isolation: IsolationStage | null;
  isolationNode: AudioWorkletNode | null;
}

function closeInput(graph: InputGraph): void {
  for (const t of graph.tracks) t.stop();
  for (const n of graph.nodes) n.disconnect();
  graph.gate?.port.close();
  graph.isolation?.close();
  graph.isolationNode?.port.close();
}

export class WebAudioEngine implements AudioEngine {
  private context: AudioContext | null = null;
  private destination: MediaStreamAudioDestinationNode | null = null;
  private analyser: AnalyserNode | null = null;
  private input: InputGraph | null = null;
  private output: GainNode | null = null;
  private capture: { source: MediaStreamAudioSourceNode; filter: BiquadFilterNode; node: AudioWorkletNode } | null = null;
  private readonly meter = new Float32Array(2048);
  private enabled = false;
  private onMicrophoneLost: () => void = () => undefined;
  private onFailure: (text: string) => void = () => undefined;

  private monitorNode: GainNode | null = null;
  private joinSound: AudioBuffer | null = null;

  // `backend`: where personal voice isolation runs (absent: not offered). `gateLevel`: the
  // gate's reports for the microphone check.
  constructor(
    private readonly backend: IsolationBackend | null = null,
    private readonly gateLevel: ((rms: number, open: boolean) => void) | null = null,
  ) {}

  // The processed microphone on the output too ("Слушать себя").
  monitor(on: boolean): void {
    const context = this.context;
    if (!context || !this.analyser || !this.output) return;
    if (on && !this.monitorNode) {
      this.monitorNode = context.createGain();
      this.analyser.connect(this.monitorNode);
      this.monitorNode.connect(this.output);
    } else if (!on && this.monitorNode) {
      this.monitorNode.disconnect();
      this.monitorNode = null;
    }
  }

  // Hands the processed microphone to `onChunk` in 50 ms chunks until the result is called.
  async record(onChunk: (chunk: Float32Array) => void): Promise<() => void> {
    const context = this.context;
    if (!context || !this.analyser) throw new Error("closed");
    await context.audioWorklet.addModule(sampleUrl);
    const node = new AudioWorkletNode(context, "mervik-voice-sample", { numberOfOutputs: 0 });
    node.port.onmessage = (e: MessageEvent) => {
      if (e.data instanceof Float32Array) onChunk(e.data);
    };
    this.analyser.connect(node);
    return () => {
      node.port.onmessage = null;
      node.disconnect();
      this.analyser?.disconnect(node);
    };
  }

  sampleRate(): number {
    return this.context?.sampleRate ?? 48000;
  }

  async open(prefs: VoicePreferences, onMicrophoneLost: () => void, onFailure: (text: string) => void = () => undefined): Promise<MicrophoneResult> {
    const context = new AudioContext({ sampleRate: 48000, latencyHint: "interactive" });
    this.context = context;
    this.onMicrophoneLost = onMicrophoneLost;
    this.onFailure = onFailure;
    const destination = context.createMediaStreamDestination();
    destination.channelCount = 1;
    this.destination = destination;
    this.output = context.createGain();
    this.output.connect(context.destination);
    const analyser = context.createAnalyser();
    analyser.fftSize = 2048;
    analyser.connect(destination);
    this.analyser = analyser;
    this.setMicrophone(false);
    const [device] = await Promise.allSettled([this.openDevice(prefs), context.resume()]);
    if (device.status === "rejected") {
      const warning = microphoneWarning(device.reason);
      if (warning === null) throw device.reason;
      return { hasMicrophone: false, warning };
    }
    const graph = await this.buildInput(context, device.value, prefs);
    this.swapInput(graph);
    return { hasMicrophone: true, warning: "" };
  }

  // New devices or filters during air: the new front is built first and replaces the old one
  // only when all of it started; a failure leaves the old one playing.
  async reconfigure(prefs: VoicePreferences): Promise<MicrophoneResult> {
    const context = this.context;
    if (!context) return { hasMicrophone: false, warning: "" };
    let stream: MediaStream;
    try {
      stream = await this.openDevice(prefs);
    } catch (error) {
      const warning = microphoneWarning(error);
      if (warning === null) throw error;
      if (this.input) return { hasMicrophone: true, warning: "" };
      return { hasMicrophone: false, warning };
    }
    if (this.context !== context) {
      for (const t of stream.getTracks()) t.stop();
      return { hasMicrophone: false, warning: "" };
    }
    const graph = await this.buildInput(context, stream, prefs);
    if (this.context !== context) {
      closeInput(graph);
      return { hasMicrophone: false, warning: "" };
    }
    this.swapInput(graph);
    return { hasMicrophone: true, warning: "" };
  }

  private async buildInput(context: AudioContext, stream: MediaStream, prefs: VoicePreferences): Promise<InputGraph> {
    const graph: InputGraph = { tracks: stream.getAudioTracks(), nodes: [], gate: null, isolation: null, isolationNode: null };
    try {
      const source = context.createMediaStreamSource(stream);
      const gain = context.createGain();
      gain.gain.setTargetAtTime(prefs.sensitivity / 100, context.currentTime, 0.008);
      source.connect(gain);
      graph.nodes.push(source, gain);
      let last: AudioNode = gain;
      if (prefs.noise) {
        graph.gate = await this.startGate(context, prefs.noiseFloor);
        graph.nodes.push(graph.gate);
        last.connect(graph.gate);
        last = graph.gate;
      }
      if (prefs.isolationSample !== "") {
        await this.startIsolation(context, prefs.isolationSample, graph);
        last.connect(graph.isolationNode!);
        last = graph.isolationNode!;
      }
      graph.nodes.push(last);
      return graph;
    } catch (error) {
      closeInput(graph);
      throw error;
    }
  }

  private swapInput(graph: InputGraph): void {
    const old = this.input;
    this.input = graph;
    graph.nodes[graph.nodes.length - 1]!.connect(this.analyser!);
    for (const t of graph.tracks) t.addEventListener("ended", () => this.input === graph && this.onMicrophoneLost(), { once: true });
    if (old) closeInput(old);
    this.setMicrophone(this.enabled);
  }

  private openDevice(prefs: VoicePreferences): Promise<MediaStream> {
    const audio: MediaTrackConstraints & { voiceIsolation?: boolean } = {
      channelCount: 1,
      echoCancellation: true,
      autoGainControl: false,
      noiseSuppression: false,
    };
    if (prefs.inputDevice !== "") audio.deviceId = { exact: prefs.inputDevice };
    if ((navigator.mediaDevices.getSupportedConstraints() as Record<string, boolean>).voiceIsolation) audio.voiceIsolation = false;
    return navigator.mediaDevices.getUserMedia({ audio });
  }

  private async startIsolation(context: AudioContext, sample: string, graph: InputGraph): Promise<void> {
    const backend = this.backend ?? { has: () => false, call: () => Promise.reject(kIsolationFailed) };
    const stream = await openIsolationStream(backend, sample);
    try {
      await context.audioWorklet.addModule(isolationUrl);
    } catch {
      void backend.call("StopVoiceIsolation", stream).catch(() => undefined);
      throw kIsolationFailed;
    }
    const node = new AudioWorkletNode(context, "mervik-voice-isolation", { outputChannelCount: [1] });
    const stage = new IsolationStage(backend, stream, (m) => node.port.postMessage(m), (text) => {
      if (this.input === graph) this.onFailure(text);
    });
    node.port.onmessage = (e: MessageEvent) => {
      const m = e.data as { type?: string } & Partial<IsolationBlock>;
      if (m.type === "block" && m.samples instanceof Int16Array) stage.block({ epoch: m.epoch ?? -1, reset: m.reset === true, samples: m.samples });
      else if (m.type === "overload") stage.overload();
    };
    node.onprocessorerror = () => stage.processorError();
    graph.isolation = stage;
    graph.isolationNode = node;
    graph.nodes.push(node);
  }

  private async startGate(context: AudioContext, noiseFloor: number): Promise<AudioWorkletNode> {
    try {
      await context.audioWorklet.addModule(foregroundUrl);
    } catch {
      throw kVoiceTexts.gateStart;
    }
    const node = new AudioWorkletNode(context, "mervik-foreground", { processorOptions: { noiseFloor }, outputChannelCount: [1] });
    await new Promise<void>((resolve, reject) => {
      const timer = setTimeout(() => reject(kVoiceTexts.gateTimeout), kGateReadyMs);
      node.port.onmessage = (e: MessageEvent) => {
        const m = e.data as { type?: string };
        if (m.type === "ready") {
          clearTimeout(timer);
          // From here a processor error ends the air.
          node.port.onmessage = (later: MessageEvent) => {
            const report = later.data as { type?: string; rms?: number; open?: boolean };
            if (report.type === "error" && this.input?.gate === node) this.onFailure(kVoiceTexts.gateFailed);
            else if (report.type === "level" && typeof report.rms === "number") this.gateLevel?.(report.rms, report.open === true);
          };
          resolve();
        } else if (m.type === "error") {
          clearTimeout(timer);
          reject(kVoiceTexts.gateStart);
        }
      };
    });
    return node;
  }

  setMicrophone(enabled: boolean): void {
    this.enabled = enabled;
    for (const t of this.destination?.stream.getAudioTracks() ?? []) t.enabled = enabled;
    for (const t of this.input?.tracks ?? []) t.enabled = enabled;
    this.input?.isolation?.setEnabled(enabled);
  }

  outgoing(): MediaStream | null {
    return this.destination?.stream ?? null;
  }

  async startCapture(onFrame: (frame: Uint8Array) => void): Promise<void> {
    const context = this.context;
    if (!context || !this.destination || this.capture) return;
    await context.audioWorklet.addModule(directCaptureUrl);
    const source = context.createMediaStreamSource(this.destination.stream);
    const filter = context.createBiquadFilter();
    filter.type = "lowpass";
    filter.frequency.value = 10000;
    const node = new AudioWorkletNode(context, "mervik-direct-capture", { numberOfOutputs: 0 });
    node.port.onmessage = (e: MessageEvent) => {
      if (e.data instanceof Uint8Array) onFrame(e.data);
    };
    source.connect(filter);
    filter.connect(node);
    this.capture = { source, filter, node };
  }

  stopCapture(): void {
    const c = this.capture;
    this.capture = null;
    if (!c) return;
    c.node.port.onmessage = null;
    c.source.disconnect();
    c.filter.disconnect();
    c.node.disconnect();
  }

  peer(stream?: MediaStream): PeerOutput {
    const context = this.context!;
    const analyser = context.createAnalyser();
    analyser.fftSize = 2048;
    const gain = context.createGain();
    analyser.connect(gain);
    gain.connect(this.output!);
    // An incoming WebRTC stream is only decoded while some media element plays it.
    let holder: HTMLAudioElement | null = null;
    let source: MediaStreamAudioSourceNode | null = null;
    let started: Promise<boolean> | undefined;
    if (stream) {
      holder = new Audio();
      holder.muted = true;
      holder.srcObject = stream;
      started = holder.play().then(
        () => true,
        (error: unknown) => (error as { name?: string } | null)?.name !== "NotAllowedError",
      );
      source = context.createMediaStreamSource(stream);
      source.connect(analyser);
    }
    const buffer = new Float32Array(2048);
    return {
      ...(started ? { started } : {}),
      play: (samples, start) => {
        const b = context.createBuffer(1, kFrameSamples, kFrameRate);
        b.copyToChannel(samples as Float32Array<ArrayBuffer>, 0);
        const node = context.createBufferSource();
        node.buffer = b;
        node.connect(analyser);
        node.start(start);
      },
      setGain: (value) => gain.gain.setTargetAtTime(value, context.currentTime, 0.01),
      level: () => rmsLevel(analyser, buffer),
      samples: () => {
        const out = new Float32Array(analyser.fftSize);
        analyser.getFloatTimeDomainData(out);
        return out;
      },
      close: () => {
        source?.disconnect();
        analyser.disconnect();
        gain.disconnect();
        if (holder) holder.srcObject = null;
      },
    };
  }

  setOutput(deaf: boolean, volume: number): void {
    if (this.output && this.context) this.output.gain.setTargetAtTime(deaf ? 0 : volume / 100, this.context.currentTime, 0.01);
  }

  watchContext(fn: (() => void) | null): void {
    if (this.context) this.context.onstatechange = fn;
  }

  setNoiseFloor(db: number): void {
    this.input?.gate?.port.postMessage({ type: "threshold", noiseFloor: db });
  }

  playJoinSound(): void {
    const context = this.context;
    const output = this.output;
    if (!context || !output) return;
    if (!this.joinSound) {
      const samples = joinSound(context.sampleRate);
      this.joinSound = context.createBuffer(1, samples.length, context.sampleRate);
      this.joinSound.copyToChannel(samples as Float32Array<ArrayBuffer>, 0);
    }
    const node = context.createBufferSource();
    node.buffer = this.joinSound;
    node.connect(output);
    node.start();
  }

  async resumeOutput(): Promise<boolean> {
    const context = this.context;
    if (!context) return true;
    await context.resume().catch(() => undefined);
    return context.state === "running";
  }

  async setOutputDevice(id: string): Promise<void> {
    const context = this.context as (AudioContext & { setSinkId?: (id: string) => Promise<void>; sinkId?: unknown }) | null;
    if (!context?.setSinkId) return;
    if ((typeof context.sinkId === "string" ? context.sinkId : "") === id) return;
    try {
      await context.setSinkId(id);
    } catch {
      throw kVoiceTexts.outputFailed;
    }
  }

  now(): number {
    return this.context?.currentTime ?? 0;
  }

  contextState(): string {
    return this.context?.state ?? "closed";
  }

  level(): number {
    return this.analyser ? rmsLevel(this.analyser, this.meter) : 0;
  }

  samples(): Float32Array {
    const out = new Float32Array(2048);
    this.analyser?.getFloatTimeDomainData(out);
    return out;
  }

  close(): void {
    this.stopCapture();
    this.monitor(false);
    if (this.input) closeInput(this.input);
    this.input = null;
    for (const t of this.destination?.stream.getAudioTracks() ?? []) t.stop();
    void this.context?.close().catch(() => undefined);
    this.context = null;
    this.destination = null;
    this.analyser = null;
    this.output = null;
  }
}
