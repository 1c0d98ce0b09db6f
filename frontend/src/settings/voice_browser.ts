// The voice side of the settings in the browser: device lists from the media devices, engines
// for the microphone check and the sample, and sample playback on the chosen output.

import { base64ToPcm, type IsolationBackend } from "../voice/isolation";
import type { VoicePreferences } from "../voice/host";
import { WebAudioEngine, canChooseOutput } from "../voice/web_engine";
import type { DeviceInfo } from "./devices";
import type { SettingsVoiceHost } from "./host";
import { kSampleRate } from "./voice_sample";

export interface BrowserVoiceParts {
  backend: IsolationBackend;
  applyDevices(prefs: VoicePreferences): Promise<void>;
  pauseBinding(paused: boolean): void;
  recording(on: boolean): void;
}

async function playSample(sample: string, output: string): Promise<void> {
  const pcm = base64ToPcm(sample);
  if (!pcm || pcm.length === 0) return;
  const context = new AudioContext({ sampleRate: 48000 });
  const sink = context as AudioContext & { setSinkId?: (id: string) => Promise<void> };
  try {
    if (output !== "" && sink.setSinkId) await sink.setSinkId(output);
  } catch {
    void context.close();
    throw "Не удалось выбрать устройство вывода";
  }
  const buffer = context.createBuffer(1, pcm.length, kSampleRate);
  const channel = buffer.getChannelData(0);
  for (let i = 0; i < pcm.length; i++) channel[i] = pcm[i]! / 32768;
  const node = context.createBufferSource();
  node.buffer = buffer;
  node.connect(context.destination);
  node.onended = () => void context.close();
  await context.resume();
  node.start();
}

export function browserVoiceSettings(parts: BrowserVoiceParts): SettingsVoiceHost {
  return {
    has: (method) => parts.backend.has(method),
    canCapture: () =>
      typeof navigator !== "undefined" && typeof navigator.mediaDevices?.getUserMedia === "function" && typeof AudioWorkletNode !== "undefined",
    call: (method, ...args) => parts.backend.call(method, ...args),
    makeEngine: (gateLevel) => new WebAudioEngine(parts.backend, gateLevel),
    recording: (on) => parts.recording(on),
    playSample,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    applyDevices: (prefs) => parts.applyDevices(prefs),
    pauseBinding: (paused) => parts.pauseBinding(paused),
    listDevices: async (): Promise<DeviceInfo[]> => {
      const media = typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
      if (!media?.enumerateDevices) return [];
      return (await media.enumerateDevices()).map((d) => ({ deviceId: d.deviceId, kind: d.kind, label: d.label }));
    },
    askMicrophone: async () => {
      const media = navigator.mediaDevices;
      if (!media?.getUserMedia) return;
      const stream = await media.getUserMedia({ audio: true });
      for (const t of stream.getTracks()) t.stop();
    },
    canChooseOutput,
  };
}
