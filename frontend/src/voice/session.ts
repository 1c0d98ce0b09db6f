// The voice session: one air at a time (a channel, a room or a call). It owns the audio engine
// for the session, tells the server about joining, leaving, mute and deafen, keeps a peer for
// every other member on air, and carries audio by WebRTC or by the backend's direct transport.
// Every start and stop opens a new epoch; work of an older epoch that completes late is dropped.

import { computed, signal } from "@preact/signals";
import * as cmd from "../protocol/commands";
import type { Member } from "../protocol/records";
import type { AudioEngine, PeerOutput } from "./engine";
import { fromBase64, toBase64, unpackFrame } from "./frame";
import type { VoiceHost, VoicePreferences } from "./host";
import { effectiveMuted, localMuted, stateCommand, takenOver, type MuteFacts } from "./mute";
import { PlaybackClock } from "./playback_clock";
import { RtcPeer, type RtcPeerOptions } from "./rtc_peer";
import type { TalkBinding } from "./talk_key";
import { RtcDiagnostics } from "./rtc_diagnostics";
import { kVoiceTexts, type LinkState } from "./texts";
import { chooseTransport, kNoTransportText, parseRoute, webViewHasPeerConnection, type DirectRoute, type Transport } from "./transport";

export const kMaxEarlySignals = 256;
const kMaxFramesInFlight = 2;
const kSampleEveryMs = 5000;

export type DirectAudioEvent = "started" | "sample" | "audio-context" | "input-lost" | "worklet-unavailable" | "output-error" | "capture-error" | "stopped";

export interface PeerView {
  voice: string;
  memberId: string;
  mixKey: string;
  link: LinkState;
  route: DirectRoute | null;
  moderated: boolean;
}

interface Peer {
  view: PeerView;
  output: PeerOutput;
  rtc: RtcPeer | null;
  clock: PlaybackClock | null;
}

export interface StartOptions {
  // The other device's voice id whose air this join takes over, and its mute state.
  replaceVoice?: string;
  takeOver?: { muted: boolean; deaf: boolean; manualMute?: boolean };
  inviteId?: string;
  call?: boolean;
}

export interface DirectCounters {
  captured: number;
  captureDropped: number;
  captureErrors: number;
  received: number;
  scheduled: number;
  playbackDropped: number;
}

export class Voice {
  readonly room = signal("");
  readonly own = signal("");
  readonly joining = signal(false);
  readonly transport = signal<Transport | null>(null);
  readonly manualMute = signal(false);
  readonly deaf = signal(false);
  readonly pressed = signal(false);
  readonly bindingPaused = signal(false);
  readonly recordingSample = signal(false);
  readonly hasMicrophone = signal(false);
  readonly inputWarning = signal("");
  readonly voiceMutedUntil = signal("");
  readonly peers = signal<ReadonlyMap<string, PeerView>>(new Map());
  readonly mode = signal<"open" | "hold">("open");
  // The push-to-talk key of the session's preferences.
  readonly talkBinding = signal<TalkBinding | null>(null);
  readonly onAir = computed(() => this.room.value !== "" && !this.joining.value);
  readonly muted = computed(() => effectiveMuted(this.facts()));
  readonly counters: DirectCounters = { captured: 0, captureDropped: 0, captureErrors: 0, received: 0, scheduled: 0, playbackDropped: 0 };
  private epoch = 0;
  private engine: AudioEngine | null = null;
  private prefs: VoicePreferences | null = null;
  private call = false;
  private starting = false;
  private readonly live = new Map<string, Peer>();
  private earlySignals: { from: string; to: string; data: Record<string, unknown> }[] = [];
  private servers: RTCIceServer[] = [];
  private inFlight = 0;
  private capturing = false;
  private volumes = new Map<string, number>();
  private sampler: ReturnType<typeof setInterval> | null = null;
  private rosterSeen = false;
  // WebRTC journal: asked once whether this build keeps it; connections are numbered per page.
  private diagnostics: Promise<boolean> | null = null;
  private diagnosticsOn = false;
  private journalPeers = 0;

  constructor(
    private readonly host: VoiceHost,
    private readonly makeEngine: () => AudioEngine,
    private readonly peerConnections: () => boolean = () => webViewHasPeerConnection(),
    private readonly rtcConnection?: (config: RTCConfiguration) => RTCPeerConnection,
  ) {}

  // Joins `room`. Resolves once the first "voice" went out (or the start failed and was shown).
  async start(room: string, options: StartOptions = {}): Promise<void> {
    this.stop();
    const epoch = ++this.epoch;
    for (const key of Object.keys(this.counters) as (keyof DirectCounters)[]) this.counters[key] = 0;
    const prefs = this.host.preferences();
    const transport = chooseTransport({
      experimentalVoice: prefs.experimentalVoice,
      voiceProtocol: this.host.directServer() ? 1 : 0,
      hasSendVoiceFrame: this.host.has("SendVoiceFrame"),
      hasPeerConnection: this.peerConnections(),
    });
    if (transport === null) {
      this.host.notice(kNoTransportText);
      if (options.call === true) void this.host.send(cmd.hangup(room)).catch(() => undefined);
      return;
    }
    this.prefs = prefs;
    this.call = options.call === true;
    if (this.diagnostics === null && this.host.has("VoiceDiagnosticsEnabled") && this.host.has("LogVoiceDiagnostic")) {
      this.diagnostics = this.host.call("VoiceDiagnosticsEnabled").then((on) => on === true, () => false);
    }
    this.room.value = room;
    this.joining.value = true;
    this.starting = true;
    this.mode.value = prefs.mode;
    this.talkBinding.value = prefs.talkKey;
    this.transport.value = transport;
    if (options.takeOver) {
      const kept = takenOver(options.takeOver, prefs.mode);
      this.manualMute.value = kept.manualMute;
      this.deaf.value = kept.deaf;
    }
    const engine = this.makeEngine();
    this.engine = engine;
    try {
      const mic = await engine.open(prefs, () => this.microphoneLost(epoch), (text) => this.brokeDuringAir(epoch, text));
      if (epoch !== this.epoch) return;
      await this.chooseOutput(engine, prefs.outputDevice);
      if (this.diagnostics) this.diagnosticsOn = await this.diagnostics;
      if (epoch !== this.epoch) return;
      this.hasMicrophone.value = mic.hasMicrophone;
      this.inputWarning.value = mic.warning;
      if (transport === "direct") await this.prepareDirect(engine, epoch);
      if (epoch !== this.epoch) return;
      if (this.transport.peek() === "direct" && this.host.has("LogP2PAudioDiagnostic")) {
        this.journal("started");
        this.sampler = setInterval(() => this.journal("sample"), kSampleEveryMs);
        engine.watchContext?.(() => {
          if (epoch === this.epoch) this.journal("audio-context");
        });
      }
      engine.setOutput(this.deaf.value, prefs.volume);
      this.applyMicrophone();
      const facts = this.facts();
      this.lastAnnounced = { muted: effectiveMuted(facts), manualMute: facts.manualMute };
      const first = this.host.send(stateCommand(this.airState(), { replaceVoice: options.replaceVoice, inviteId: options.inviteId }));
      // On air from here: the push-to-talk key is bound only after the first state went out.
      this.joining.value = false;
      await first;
      if (epoch === this.epoch) this.starting = false;
    } catch (error) {
      if (epoch !== this.epoch) return;
      const wasCall = this.call;
      this.stop();
      this.host.notice(String(error));
      if (wasCall) void this.host.send(cmd.hangup(room)).catch(() => undefined);
    }
  }

  // Leaving air: stop here, then tell the server (a call ends with "hangup").
  leave(): void {
    const room = this.room.peek();
    const own = this.own.peek();
    const call = this.call;
    if (room === "") return;
    this.stop();
    void this.host.send(call ? cmd.hangup(room) : cmd.leaveVoice(room, own)).catch((e: unknown) => this.host.notice(String(e)));
  }

  // Local stop only; idempotent.
  stop(): void {
    if (this.sampler !== null) {
      this.journal("stopped");
      clearInterval(this.sampler);
      this.sampler = null;
    }
    this.epoch++;
    for (const peer of this.live.values()) this.closePeer(peer);
    this.live.clear();
    this.peers.value = new Map();
    this.engine?.close();
    this.engine = null;
    this.capturing = false;
    this.inFlight = 0;
    this.earlySignals = [];
    this.room.value = "";
    this.own.value = "";
    this.joining.value = false;
    this.starting = false;
    this.transport.value = null;
    this.hasMicrophone.value = false;
    this.inputWarning.value = "";
    this.voiceMutedUntil.value = "";
    this.pressed.value = false;
    this.call = false;
    this.lastAnnounced = null;
    this.announceWaiting = false;
    this.rosterSeen = false;
  }

  // Each "state" while on air: the own member and every other member with a voice id.
  sync(self: string, members: readonly Member[]): void {
    if (this.room.peek() === "" || !this.engine) return;
    const me = members.find((m) => m.id === self);
    const own = me?.voice ?? "";
    if (own !== this.own.peek()) {
      for (const peer of this.live.values()) this.closePeer(peer);
      this.live.clear();
      this.rosterSeen = false;
      this.own.value = own;
      if (own !== "" && this.announceWaiting && !this.starting) this.announce();
    }
    const restricted = me ? restrictionActive(me.voiceMutedUntil) : false;
    if (restricted !== (this.voiceMutedUntil.peek() !== "")) {
      this.voiceMutedUntil.value = restricted ? me!.voiceMutedUntil : "";
      this.applyMicrophone();
    }
    if (own === "") {
      this.publishPeers();
      return;
    }
    const seen = new Set<string>();
    // Peers of the first roster were there before the user: only later arrivals chime.
    const chime = this.rosterSeen && !this.deaf.peek();
    let joined = false;
    for (const m of members) {
      if (m.id === self || m.voice === "") continue;
      seen.add(m.voice);
      const moderated = restrictionActive(m.voiceMutedUntil);
      const existing = this.live.get(m.voice);
      if (existing) {
        if (existing.view.moderated !== moderated) {
          existing.view = { ...existing.view, moderated };
          existing.output.setGain(this.gainFor(existing.view));
        }
        continue;
      }
      const direct = this.transport.peek() === "direct" && me?.direct === true && m.direct;
      this.addPeer(m, direct, moderated);
      joined = true;
    }
    for (const [voice, peer] of this.live) {
      if (seen.has(voice)) continue;
      this.closePeer(peer);
      this.live.delete(voice);
    }
    this.updateCapture();
    this.publishPeers();
    this.rosterSeen = true;
    if (joined && chime) this.engine.playJoinSound?.();
    const early = this.earlySignals;
    this.earlySignals = [];
    for (const s of early) this.receive(s);
  }

  // A "signal" event.
  receive(e: { from: string; to: string; data: Record<string, unknown> }): void {
    if (this.room.peek() === "") return;
    const own = this.own.peek();
    const peer = this.live.get(e.from);
    if (own === "" || e.to !== own || !peer) {
      if (own !== "" && e.to !== own) return;
      this.earlySignals.push(e);
      if (this.earlySignals.length > kMaxEarlySignals) this.earlySignals.shift();
      return;
    }
    if (!peer.rtc) return;
    const revision = typeof e.data.revision === "number" ? e.data.revision : 0;
    if (revision < peer.rtc.revision) return;
    const description = e.data.description as RTCSessionDescriptionInit | undefined;
    if (revision > peer.rtc.revision) {
      if (description?.type !== "offer" || !(e.from < own)) return;
      peer.rtc.close();
      peer.rtc = this.makeRtc(peer, revision, { relayTCP: e.data.relayTCP === true });
    }
    peer.rtc.receive({
      description,
      candidate: e.data.candidate as RTCIceCandidateInit | undefined,
      ...(typeof e.data.revision === "number" ? { revision: e.data.revision } : {}),
    });
  }

  // An "ice" event: the servers for connections made from now on.
  ice(servers: readonly Record<string, unknown>[]): void {
    this.servers = servers.filter((s) => typeof s.urls === "string" || Array.isArray(s.urls)) as unknown as RTCIceServer[];
  }

  // "voiceFrame" / "voiceRoute" from the backend.
  direct(e: { type: "voiceFrame"; from: string; to: string; data: unknown } | { type: "voiceRoute"; from: string; to: string; route: string }): void {
    const own = this.own.peek();
    if (own === "" || e.to !== own || !this.engine) return;
    const peer = this.live.get(e.from);
    if (!peer?.clock) return;
    if (e.type === "voiceRoute") {
      const route = parseRoute(e.route);
      if (route) {
        peer.view = { ...peer.view, route, link: route === "connecting" ? "connecting" : "connected" };
        this.publishPeers();
      }
      return;
    }
    this.counters.received++;
    if (this.deaf.peek() || peer.view.moderated) return;
    const bytes = typeof e.data === "string" ? fromBase64(e.data) : null;
    const frame = bytes ? unpackFrame(bytes) : null;
    const placement = frame ? peer.clock.place(frame.sequence, this.engine.now()) : null;
    if (!frame || !placement) {
      this.counters.playbackDropped++;
      return;
    }
    this.counters.scheduled++;
    peer.output.play(frame.samples, placement.start);
  }

  mute(muted: boolean): void {
    if (this.voiceMutedUntil.peek() !== "") return;
    this.manualMute.value = muted;
    this.applyMicrophone();
  }

  deafen(deaf: boolean): void {
    this.deaf.value = deaf;
    this.engine?.setOutput(deaf, this.prefs?.volume ?? 100);
    for (const peer of this.live.values()) peer.clock?.clear();
    if (this.room.peek() !== "" && !this.starting) this.announce();
    if (!deaf && this.engine?.resumeOutput) {
      const epoch = this.epoch;
      void this.engine.resumeOutput().then((playing) => {
        if (!playing && epoch === this.epoch) this.host.notice(kVoiceTexts.playBlocked);
      });
    }
  }

  // New devices, filters or volume from the settings, applied to the air at once; the microphone
  // part is rebuilt only when one of its settings changed. Rejects with the text to show.
  async applyDevices(prefs: VoicePreferences): Promise<void> {
    const engine = this.engine;
    const before = this.prefs;
    if (!engine || !before || this.room.peek() === "") return;
    const epoch = this.epoch;
    this.prefs = prefs;
    this.mode.value = prefs.mode;
    this.talkBinding.value = prefs.talkKey;
    engine.setOutput(this.deaf.peek(), prefs.volume);
    if (prefs.outputDevice !== before.outputDevice) await this.chooseOutput(engine, prefs.outputDevice);
    // The gate takes a new threshold while running; anything else of the microphone rebuilds it.
    const input = (p: VoicePreferences) => JSON.stringify([p.inputDevice, p.noise, p.sensitivity, p.isolationSample]);
    const rebuild = input(prefs) !== input(before) || (prefs.noiseFloor !== before.noiseFloor && !engine.setNoiseFloor);
    if (!rebuild && prefs.noiseFloor !== before.noiseFloor) engine.setNoiseFloor?.(prefs.noiseFloor);
    if (rebuild && engine.reconfigure && epoch === this.epoch) {
      const mic = await engine.reconfigure(prefs);
      if (epoch !== this.epoch) return;
      this.hasMicrophone.value = mic.hasMicrophone;
      this.inputWarning.value = mic.warning;
    }
    this.applyMicrophone();
  }

  // The settings record a voice sample: the air's microphone stays closed meanwhile.
  setRecordingSample(on: boolean): void {
    this.recordingSample.value = on;
    this.applyMicrophone();
  }

  private async chooseOutput(engine: AudioEngine, device: string): Promise<void> {
    try {
      await engine.setOutputDevice?.(device);
    } catch (error) {
      if (this.transport.peek() === "direct") this.journal("output-error");
      this.host.notice(String(error));
    }
  }

  // The noise gate or the voice isolation broke: the air ends (a call with "hangup").
  private brokeDuringAir(epoch: number, text: string): void {
    if (epoch !== this.epoch || this.room.peek() === "") return;
    this.leave();
    this.host.notice(text);
  }

  // Push to talk: the key's state.
  setPressed(pressed: boolean): void {
    if (this.pressed.peek() === pressed) return;
    this.pressed.value = pressed;
    this.applyMicrophone();
  }

  // While the settings are open the key does not count.
  pauseBinding(paused: boolean): void {
    this.bindingPaused.value = paused;
    this.applyMicrophone();
  }

  // Per-participant volume, 0 to 200 %.
  setPeerVolume(mixKey: string, percent: number): void {
    const value = Math.max(0, Math.min(200, Number.isFinite(percent) ? percent : 100));
    this.volumes.set(mixKey, value);
    for (const peer of this.live.values()) if (peer.view.mixKey === mixKey) peer.output.setGain(this.gainFor(peer.view));
  }

  peerVolume(mixKey: string): number {
    return this.volumes.get(mixKey) ?? 100;
  }

  level(): number {
    return this.engine?.level() ?? 0;
  }

  // Every meter of the air for the speaking indicator: the own microphone as "self" (only
  // while it is open), each peer by voice id.
  meters(): { key: string; samples: Float32Array }[] {
    const out: { key: string; samples: Float32Array }[] = [];
    if (this.engine && !this.muted.peek()) out.push({ key: "self", samples: this.engine.samples() });
    for (const [voice, peer] of this.live) if (!peer.view.moderated) out.push({ key: voice, samples: peer.output.samples() });
    return out;
  }

  peerLevel(voice: string): number {
    return this.live.get(voice)?.output.level() ?? 0;
  }

  private facts(): MuteFacts {
    return {
      hasMicrophone: this.hasMicrophone.value,
      manualMute: this.manualMute.value,
      recordingSample: this.recordingSample.value,
      mode: this.mode.value,
      pressed: this.pressed.value,
      bindingPaused: this.bindingPaused.value,
      restricted: this.voiceMutedUntil.value !== "",
    };
  }

  private airState() {
    return {
      room: this.room.peek(),
      own: this.own.peek(),
      experimental: this.transport.peek() === "direct",
      facts: this.facts(),
      deaf: this.deaf.peek(),
    };
  }

  // Opens or closes the outgoing track and announces a change of the local mute.
  private applyMicrophone(): void {
    const facts = this.facts();
    const closed = localMuted(facts) || facts.restricted;
    const before = this.lastAnnounced;
    this.engine?.setMicrophone(!closed);
    if (this.room.peek() === "" || this.starting) return;
    if (before === null || before.muted !== closed || before.manualMute !== facts.manualMute) this.announce();
  }

  private lastAnnounced: { muted: boolean; manualMute: boolean } | null = null;
  // A change made before the roster gave the own voice id goes out once it is known.
  private announceWaiting = false;

  private announce(): void {
    const state = this.airState();
    this.announceWaiting = state.own === "";
    if (this.announceWaiting) return;
    this.lastAnnounced = { muted: effectiveMuted(state.facts), manualMute: state.facts.manualMute };
    void this.host.send(stateCommand(state)).catch((e: unknown) => this.host.notice(String(e)));
  }

  private async prepareDirect(engine: AudioEngine, epoch: number): Promise<void> {
    try {
      await engine.startCapture((frame) => this.captured(frame, epoch));
      engine.stopCapture();
    } catch {
      if (epoch !== this.epoch) return;
      this.journal("worklet-unavailable");
      if (!this.peerConnections()) throw kNoTransportText;
      this.transport.value = "webrtc";
      this.host.notice(kVoiceTexts.directUnavailable);
    }
  }

  // Capture runs while at least one direct peer exists.
  private updateCapture(): void {
    const engine = this.engine;
    if (!engine) return;
    const want = [...this.live.values()].some((p) => p.clock !== null);
    if (want === this.capturing) return;
    this.capturing = want;
    const epoch = this.epoch;
    if (want) {
      engine.startCapture((frame) => this.captured(frame, epoch)).catch(() => {
        if (epoch !== this.epoch) return;
        this.counters.captureErrors++;
        this.journal("capture-error");
      });
    } else {
      engine.stopCapture();
    }
  }

  private captured(frame: Uint8Array, epoch: number): void {
    if (epoch !== this.epoch || !this.capturing) return;
    const own = this.own.peek();
    if (own === "" || this.muted.peek()) return;
    this.counters.captured++;
    if (this.inFlight >= kMaxFramesInFlight) {
      this.counters.captureDropped++;
      return;
    }
    this.inFlight++;
    const settle = () => {
      if (epoch === this.epoch) this.inFlight--;
    };
    this.host.call("SendVoiceFrame", this.host.session(), own, toBase64(frame)).then(settle, () => {
      settle();
      if (epoch === this.epoch) this.counters.captureErrors++;
    });
  }

  private addPeer(m: Member, direct: boolean, moderated: boolean): void {
    const engine = this.engine!;
    const view: PeerView = {
      voice: m.voice,
      memberId: m.id,
      mixKey: m.mixId !== "" ? m.mixId : m.id,
      link: "connecting",
      route: direct ? "connecting" : null,
      moderated,
    };
    const peer: Peer = { view, output: engine.peer(), rtc: null, clock: direct ? new PlaybackClock() : null };
    peer.output.setGain(this.gainFor(view));
    if (!direct) peer.rtc = this.makeRtc(peer, 0);
    this.live.set(m.voice, peer);
  }

  private makeRtc(peer: Peer, revision: number, options: RtcPeerOptions = {}): RtcPeer {
    const room = this.room.peek();
    const own = this.own.peek();
    const epoch = this.epoch;
    const rtc = new RtcPeer(own, peer.view.voice, revision, {
      send: (data) => {
        if (epoch === this.epoch) void this.host.send(cmd.signal(room, own, peer.view.voice, data)).catch(() => undefined);
      },
      servers: () => this.servers,
      outgoing: () => this.engine?.outgoing() ?? null,
      incoming: (stream) => {
        if (epoch !== this.epoch || !this.engine) return;
        peer.output.close();
        peer.output = this.engine.peer(stream);
        peer.output.setGain(this.gainFor(peer.view));
        void peer.output.started?.then((playing) => {
          if (!playing && epoch === this.epoch) this.host.notice(kVoiceTexts.playTwice);
        });
      },
      linkChanged: (link) => {
        if (epoch !== this.epoch) return;
        peer.view = { ...peer.view, link };
        this.publishPeers();
      },
      report: (text) => {
        if (epoch === this.epoch) this.host.notice(text);
      },
      replace: (next, relayTCP, retries) => {
        if (epoch !== this.epoch || !peer.rtc || peer.rtc.revision >= next || this.live.get(peer.view.voice) !== peer) return;
        peer.rtc.close();
        peer.rtc = this.makeRtc(peer, next, { relayTCP, retries });
      },
      diagnostics: (pc) =>
        this.diagnosticsOn
          ? new RtcDiagnostics(pc as never, ++this.journalPeers, {
              log: (record) => void this.host.call("LogVoiceDiagnostic", record).catch(() => undefined),
              now: () => Date.now(),
              setTimer: (fn, ms) => setTimeout(fn, ms),
              clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
            })
          : null,
      ...(this.rtcConnection ? { connection: this.rtcConnection } : {}),
    }, options);
    return rtc;
  }

  private gainFor(view: PeerView): number {
    return view.moderated ? 0 : this.peerVolume(view.mixKey) / 100;
  }

  private closePeer(peer: Peer): void {
    peer.rtc?.close();
    peer.output.close();
  }

  private publishPeers(): void {
    const map = new Map<string, PeerView>();
    for (const [voice, peer] of this.live) map.set(voice, peer.view);
    this.peers.value = map;
  }

  // One record of the direct-audio journal: counters and states only.
  private journal(event: DirectAudioEvent): void {
    if (!this.host.has("LogP2PAudioDiagnostic")) return;
    const direct = [...this.live.values()].filter((p) => p.clock !== null);
    const record = {
      epoch: this.epoch,
      event,
      context: this.engine?.contextState() ?? "closed",
      muted: this.muted.peek(),
      deaf: this.deaf.peek(),
      microphone: this.hasMicrophone.peek(),
      directPeers: direct.length,
      playingOutputs: this.deaf.peek() ? 0 : direct.filter((p) => !p.view.moderated).length,
      ...this.counters,
      resyncs: direct.reduce((n, p) => n + p.clock!.resyncs, 0),
    };
    this.host.call("LogP2PAudioDiagnostic", record).catch(() => undefined);
  }

  private microphoneLost(epoch: number): void {
    if (epoch !== this.epoch) return;
    this.journal("input-lost");
    this.hasMicrophone.value = false;
    this.inputWarning.value = kVoiceTexts.micLost;
    this.applyMicrophone();
  }
}

// A moderator's restriction is in force until the given time.
export function restrictionActive(until: string, now: number = Date.now()): boolean {
  if (until === "") return false;
  const t = Date.parse(until);
  return Number.isNaN(t) || t > now;
}
