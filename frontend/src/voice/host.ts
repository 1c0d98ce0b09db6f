// What the voice feature takes from the page.

import type { Command } from "../commands";
import type { TalkBinding } from "./talk_key";

export interface VoicePreferences {
  experimentalVoice: boolean;
  // The noise gate is on.
  noise: boolean;
  noiseFloor: number;
  sensitivity: number;
  inputDevice: string;
  outputDevice: string;
  volume: number;
  mode: "open" | "hold";
  // The push-to-talk key, none until the user chose one.
  talkKey: TalkBinding | null;
  // The personal voice sample (Base64 16-bit 16 kHz) while isolation is on, else "".
  isolationSample: string;
}

// The account's defaults (the settings' preferences without any stored choice).
export const kDefaultPreferences: VoicePreferences = {
  experimentalVoice: false,
  noise: true,
  noiseFloor: -36,
  sensitivity: 100,
  inputDevice: "",
  outputDevice: "",
  volume: 85,
  mode: "open",
  talkKey: { vk: 119, code: "F8", label: "F8" },
  isolationSample: "",
};

export interface VoiceHost {
  // Through the page's one command path ("voice" and "hangup" stay in order).
  send(command: Command): Promise<void>;
  // A bound method of the backend.
  call(method: string, ...args: unknown[]): Promise<unknown>;
  has(method: string): boolean;
  // The connection attempt's id.
  session(): string;
  // The server announced the direct transport ("voiceProtocol" 1).
  directServer(): boolean;
  preferences(): VoicePreferences;
  notice(text: string): void;
}
