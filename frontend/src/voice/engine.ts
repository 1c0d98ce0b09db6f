// The audio side of a voice session, apart from the session's rules so that those can be run
// against a fake: the microphone graph and the outgoing track, the direct capture, and the
// playback of each participant.

import type { VoicePreferences } from "./host";

export interface MicrophoneResult {
  hasMicrophone: boolean;
  // Why there is no microphone ("" with one).
  warning: string;
}

export interface PeerOutput {
  // Plays one direct frame's 480 samples (24 kHz) at `start` on the context's clock.
  play(samples: Float32Array, start: number): void;
  // The mix gain (1 = 100 %), applied smoothly.
  setGain(gain: number): void;
  // Current level 0..1 for the speaking indicator and the roster.
  level(): number;
  // The meter's newest 2,048 samples (a fresh copy).
  samples(): Float32Array;
  close(): void;
  // For a WebRTC peer: whether the system let the incoming audio play.
  started?: Promise<boolean>;
}

export interface AudioEngine {
  // Opens the context and the microphone graph; the outgoing track exists even without a
  // microphone. Rejects when the session cannot go on (the gate failed to start, …).
  // `onFailure`: the noise gate or the voice isolation broke during air (the text to show).
  open(prefs: VoicePreferences, onMicrophoneLost: () => void, onFailure?: (text: string) => void): Promise<MicrophoneResult>;
  // The outgoing track carries sound only while enabled.
  setMicrophone(enabled: boolean): void;
  // The outgoing stream, for peer connections.
  outgoing(): MediaStream | null;
  // Starts cutting the outgoing stream into direct frames; rejects when the capture processor
  // cannot be loaded.
  startCapture(onFrame: (frame: Uint8Array) => void): Promise<void>;
  stopCapture(): void;
  // A participant's playback; `stream` for a WebRTC peer's incoming audio.
  peer(stream?: MediaStream): PeerOutput;
  // Deafen and the output volume (percent) for every participant.
  setOutput(deaf: boolean, volume: number): void;
  // Rebuilds the microphone part of the graph with new settings; the outgoing track stays.
  reconfigure?(prefs: VoicePreferences): Promise<MicrophoneResult>;
  // Calls `fn` on every change of the audio context's state (null: no longer).
  watchContext?(fn: (() => void) | null): void;
  // A new gate threshold for the running noise gate.
  setNoiseFloor?(db: number): void;
  // Plays the join sound on the output (silent while deafened).
  playJoinSound?(): void;
  // Tries to start playback again; false when the system refuses it.
  resumeOutput?(): Promise<boolean>;
  // Plays everything on the output device `id` ("" for the system's); rejects when it cannot.
  setOutputDevice?(id: string): Promise<void>;
  now(): number;
  // The audio context's state ("running", "suspended", …; "closed" without one).
  contextState(): string;
  // The microphone level 0..1.
  level(): number;
  // The microphone meter's newest 2,048 samples (a fresh copy).
  samples(): Float32Array;
  close(): void;
}
