// The audio engine on Web Audio: a 48 kHz context, the microphone graph (gain → noise gate →
// analyser → mono destination) whose destination track is the one outgoing track of the
// session, the direct capture behind a 10 kHz low-pass, and one analyser → gain chain per
// participant into a shared output gain (volume and deafen).

import foregroundUrl from "./worklets/foreground.ts?worker&url";
import directCaptureUrl from "./worklets/direct_capture.ts?worker&url";
import { kFrameRate, kFrameSamples } from "./frame";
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

export class WebAudioEngine implements AudioEngine {
  private context: AudioContext | null = null;
  private destination: MediaStreamAudioDestinationNode | null = null;
  private analyser: AnalyserNode | null = null;
  private tracks: MediaStreamTrack[] = [];
  private output: GainNode | null = null;
  private capture: { source: MediaStreamAudioSourceNode; filter: BiquadFilterNode; node: AudioWorkletNode } | null = null;
  private gate: AudioWorkletNode | null = null;
  private readonly meter = new Float32Array(2048);
  private enabled = false;

  async open(prefs: VoicePreferences, onMicrophoneLost: () => void): Promise<MicrophoneResult> {
    const context = new AudioContext({ sampleRate: 48000, latencyHint: "interactive" });
    this.context = context;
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
    let result: MicrophoneResult = { hasMicrophone: false, warning: "" };
    const [device] = await Promise.allSettled([this.openDevice(prefs), context.resume()]);
    if (device.status === "rejected") {
      const warning = microphoneWarning(device.reason);
      if (warning === null) throw device.reason;
      return { hasMicrophone: false, warning };
    }
    const stream = device.value;
    this.tracks = stream.getAudioTracks();
    for (const t of this.tracks) t.addEventListener("ended", onMicrophoneLost, { once: true });
    const source = context.createMediaStreamSource(stream);
    const gain = context.createGain();
    gain.gain.setTargetAtTime(prefs.sensitivity / 100, context.currentTime, 0.008);
    source.connect(gain);
    if (prefs.noise) {
      this.gate = await this.startGate(context, prefs.noiseFloor);
      gain.connect(this.gate);
      this.gate.connect(analyser);
    } else {
      gain.connect(analyser);
    }
    result = { hasMicrophone: true, warning: "" };
    this.setMicrophone(this.enabled);
    return result;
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
    for (const t of this.tracks) t.enabled = enabled;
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
    if (stream) {
      holder = new Audio();
      holder.muted = true;
      holder.srcObject = stream;
      void holder.play().catch(() => undefined);
      source = context.createMediaStreamSource(stream);
      source.connect(analyser);
    }
    const buffer = new Float32Array(2048);
    return {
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
    for (const t of this.tracks) t.stop();
    this.tracks = [];
    for (const t of this.destination?.stream.getAudioTracks() ?? []) t.stop();
    this.gate?.port.close();
    this.gate = null;
    void this.context?.close().catch(() => undefined);
    this.context = null;
    this.destination = null;
    this.analyser = null;
    this.output = null;
  }
}
