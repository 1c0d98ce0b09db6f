import { describe, expect, it, vi } from "vitest";
import type { Command } from "../../../src/commands";
import type { Member } from "../../../src/protocol/records";
import type { AudioEngine, MicrophoneResult, PeerOutput } from "../../../src/voice/engine";
import { packFrame, toBase64 } from "../../../src/voice/frame";
import { kDefaultPreferences, type VoiceHost, type VoicePreferences } from "../../../src/voice/host";
import { Voice, kMaxEarlySignals } from "../../../src/voice/session";
import { kNoTransportText } from "../../../src/voice/transport";

class FakeOutput implements PeerOutput {
  started?: Promise<boolean>;
  played: { samples: Float32Array; start: number }[] = [];
  gain = 1;
  closed = false;
  constructor(readonly stream?: MediaStream) {}
  play(samples: Float32Array, start: number) {
    this.played.push({ samples, start });
  }
  setGain(gain: number) {
    this.gain = gain;
  }
  level() {
    return 0;
  }
  samples() {
    return new Float32Array(2048).fill(0.25);
  }
  close() {
    this.closed = true;
  }
}

class FakeEngine implements AudioEngine {
  mic: MicrophoneResult | Error = { hasMicrophone: true, warning: "" };
  enabled: boolean | null = null;
  onFrame: ((f: Uint8Array) => void) | null = null;
  captureFails = false;
  outputs: FakeOutput[] = [];
  output = { deaf: false, volume: 0 };
  time = 10;
  closed = false;
  failure: ((text: string) => void) | null = null;
  reconfigured: VoicePreferences[] = [];
  sinks: string[] = [];
  sinkFails = false;
  chimes = 0;
  playing = true;
  async open(_prefs: VoicePreferences, _lost: () => void, onFailure?: (text: string) => void): Promise<MicrophoneResult> {
    this.failure = onFailure ?? null;
    if (this.mic instanceof Error) throw this.mic.message;
    return this.mic;
  }
  floors: number[] = [];
  contextWatch: (() => void) | null = null;
  watchContext(fn: (() => void) | null) {
    this.contextWatch = fn;
  }
  setNoiseFloor(db: number) {
    this.floors.push(db);
  }
  async reconfigure(prefs: VoicePreferences): Promise<MicrophoneResult> {
    this.reconfigured.push(prefs);
    return { hasMicrophone: true, warning: "" };
  }
  async setOutputDevice(id: string) {
    if (this.sinkFails) throw "Не удалось выбрать устройство вывода";
    this.sinks.push(id);
  }
  playJoinSound() {
    this.chimes++;
  }
  async resumeOutput() {
    return this.playing;
  }
  setMicrophone(enabled: boolean) {
    this.enabled = enabled;
  }
  outgoing() {
    return null;
  }
  async startCapture(onFrame: (f: Uint8Array) => void) {
    if (this.captureFails) throw new Error("no worklet");
    this.onFrame = onFrame;
  }
  stopCapture() {
    this.onFrame = null;
  }
  refusePlayback = false;
  peer(stream?: MediaStream) {
    const o = new FakeOutput(stream);
    if (stream && this.refusePlayback) o.started = Promise.resolve(false);
    this.outputs.push(o);
    return o;
  }
  setOutput(deaf: boolean, volume: number) {
    this.output = { deaf, volume };
  }
  now() {
    return this.time;
  }
  contextState() {
    return "running";
  }
  level() {
    return 0;
  }
  samples() {
    return new Float32Array(2048).fill(0.5);
  }
  close() {
    this.closed = true;
  }
}

interface Pending {
  args: unknown[];
  resolve(): void;
  reject(e: unknown): void;
}

function setup(opts: { prefs?: Partial<VoicePreferences>; direct?: boolean; frames?: boolean; peers?: boolean; journal?: boolean } = {}) {
  const sent: Command[] = [];
  const journal: Record<string, unknown>[] = [];
  const calls: Pending[] = [];
  const notices: string[] = [];
  const engine = new FakeEngine();
  const host: VoiceHost = {
    send: async (c) => {
      sent.push(c);
    },
    call: (method, ...args) =>
      new Promise<unknown>((resolve, reject) => {
        if (method === "SendVoiceFrame") calls.push({ args, resolve: () => resolve(null), reject });
        if (method === "LogP2PAudioDiagnostic") {
          journal.push(args[0] as Record<string, unknown>);
          resolve(null);
        }
      }),
    has: (m) => (m === "SendVoiceFrame" && opts.frames !== false) || (m === "LogP2PAudioDiagnostic" && opts.journal === true),
    session: () => "s1",
    directServer: () => opts.direct ?? true,
    preferences: () => ({ ...kDefaultPreferences, ...opts.prefs }),
    notice: (t) => notices.push(t),
  };
  const pcs: FakePC[] = [];
  const voice = new Voice(
    host,
    () => engine,
    () => opts.peers !== false,
    (config) => {
      const pc = new FakePC();
      pc.config = config;
      pcs.push(pc);
      return pc as unknown as RTCPeerConnection;
    },
  );
  return { voice, sent, calls, notices, engine, pcs, journal };
}

class FakePC {
  config: RTCConfiguration = {};
  remote: unknown[] = [];
  candidates: unknown[] = [];
  remoteDescription: unknown = null;
  localDescription: { toJSON(): unknown } | null = null;
  connectionState = "new";
  closed = false;
  ontrack = null;
  onicecandidate = null;
  onconnectionstatechange = null;
  addTrack() {}
  async createOffer() {
    return { type: "offer", sdp: "o" };
  }
  async createAnswer() {
    return { type: "answer", sdp: "a" };
  }
  async setLocalDescription(d: unknown) {
    this.localDescription = { toJSON: () => d };
  }
  async setRemoteDescription(d: unknown) {
    this.remote.push(d);
    this.remoteDescription = d;
  }
  async addIceCandidate(c: unknown) {
    this.candidates.push(c);
  }
  close() {
    this.closed = true;
  }
}

const member = (id: string, voice: string, extra: Partial<Member> = {}): Member =>
  ({ id, friendId: id, name: id, voice, muted: false, deaf: false, offline: false, away: false, mixId: "", voiceMutedUntil: "", direct: true, ...extra }) as Member;

const voiceCommands = (sent: Command[]) => sent.filter((c) => c.type === "voice");
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("Voice: joining and leaving", () => {
  it("sends the first state with the taken-over mute, the other device's id and the invitation", async () => {
    const { voice, sent, engine } = setup({ prefs: { experimentalVoice: true } });
    await voice.start("r1", { replaceVoice: "v-old", takeOver: { muted: true, deaf: true }, inviteId: "i1" });
    expect(sent).toEqual([
      {
        type: "voice",
        room: "r1",
        enabled: true,
        experimental: true,
        voiceMuteSupported: true,
        muted: true,
        manualMute: true,
        deaf: true,
        from: "",
        replaceVoice: "v-old",
        inviteId: "i1",
      },
    ]);
    expect([voice.onAir.value, voice.transport.value, engine.enabled, engine.output.deaf]).toEqual([true, "direct", false, true]);
  });

  it("listens only without a microphone", async () => {
    const { voice, sent, engine } = setup();
    engine.mic = { hasMicrophone: false, warning: "Микрофон не найден" };
    await voice.start("r1");
    expect([voice.inputWarning.value, voice.muted.value, sent[0]!.muted, sent[0]!.manualMute, sent[0]!.experimental]).toEqual([
      "Микрофон не найден",
      true,
      true,
      false,
      false,
    ]);
  });

  it("uses WebRTC when the server has no direct transport, and refuses where nothing carries audio", async () => {
    const a = setup({ prefs: { experimentalVoice: true }, direct: false });
    await a.voice.start("r1");
    expect(a.voice.transport.value).toBe("webrtc");
    const b = setup({ direct: false, peers: false });
    await b.voice.start("c1", { call: true });
    expect([b.voice.room.value, b.notices, b.sent]).toEqual(["", [kNoTransportText], [{ type: "hangup", room: "c1" }]]);
  });

  it("falls back to WebRTC when the capture processor does not load", async () => {
    const { voice, engine, notices } = setup({ prefs: { experimentalVoice: true } });
    engine.captureFails = true;
    await voice.start("r1");
    expect([voice.transport.value, notices]).toEqual(["webrtc", ["Экспериментальный звук недоступен. Звонок пройдёт через WebRTC"]]);
  });

  it("ends a call whose start failed, and shows why", async () => {
    const { voice, engine, sent, notices } = setup();
    engine.mic = new Error("Шумоподавление не ответило");
    await voice.start("c1", { call: true });
    expect([voice.room.value, engine.closed, notices, sent]).toEqual(["", true, ["Шумоподавление не ответило"], [{ type: "hangup", room: "c1" }]]);
  });

  it("leaves air with the old voice id, and a call with hangup", async () => {
    const { voice, sent } = setup();
    await voice.start("r1");
    voice.sync("me", [member("me", "v1")]);
    voice.leave();
    await voice.start("c1", { call: true });
    voice.leave();
    voice.leave();
    expect(sent.slice(1).filter((c) => c.type !== "voice" || c.enabled === false)).toEqual([
      { type: "voice", room: "r1", from: "v1", enabled: false },
      { type: "hangup", room: "c1" },
    ]);
  });
});

describe("Voice: mute and deafen", () => {
  it("announces each change with the own id, once", async () => {
    const { voice, sent, engine } = setup();
    await voice.start("r1");
    voice.sync("me", [member("me", "v1")]);
    voice.mute(true);
    voice.mute(true);
    voice.deafen(true);
    voice.mute(false);
    const states = voiceCommands(sent).slice(1).map((c) => [c.from, c.muted, c.manualMute, c.deaf]);
    expect(states).toEqual([
      ["v1", true, true, false],
      ["v1", true, true, true],
      ["v1", false, false, true],
    ]);
    expect([engine.enabled, engine.output]).toEqual([true, { deaf: true, volume: kDefaultPreferences.volume }]);
  });

  it("holds a change made before the own id is known until the roster gives it", async () => {
    const { voice, sent } = setup();
    await voice.start("r1");
    voice.mute(true);
    expect(voiceCommands(sent)).toHaveLength(1);
    voice.sync("me", [member("me", "v1")]);
    expect(voiceCommands(sent).slice(1).map((c) => [c.from, c.muted])).toEqual([["v1", true]]);
  });

  it("opens the microphone in push to talk only while the key is held and the binding works", async () => {
    const { voice, sent, engine } = setup({ prefs: { mode: "hold" } });
    await voice.start("r1");
    voice.sync("me", [member("me", "v1")]);
    expect(engine.enabled).toBe(false);
    voice.setPressed(true);
    expect(engine.enabled).toBe(true);
    voice.pauseBinding(true);
    expect(engine.enabled).toBe(false);
    const states = voiceCommands(sent).slice(1).map((c) => [c.muted, c.manualMute]);
    expect(states).toEqual([
      [false, false],
      [true, false],
    ]);
  });

  it("follows a moderator's restriction, and silences a restricted peer at any volume", async () => {
    const { voice, engine } = setup();
    await voice.start("r1");
    const later = new Date(Date.now() + 3_600_000).toISOString();
    voice.sync("me", [member("me", "v1", { voiceMutedUntil: later }), member("b", "v2", { voiceMutedUntil: later, direct: false })]);
    expect([voice.muted.value, engine.enabled, voice.voiceMutedUntil.value]).toEqual([true, false, later]);
    voice.mute(false);
    expect(voice.muted.value).toBe(true);
    voice.setPeerVolume("b", 180);
    expect(engine.outputs[0]!.gain).toBe(0);
    voice.sync("me", [member("me", "v1"), member("b", "v2", { direct: false })]);
    expect([voice.muted.value, engine.outputs[0]!.gain]).toEqual([false, 1.8]);
  });
});

describe("Voice: direct transport", () => {
  async function onAir() {
    const t = setup({ prefs: { experimentalVoice: true } });
    await t.voice.start("r1");
    t.voice.sync("me", [member("me", "v1"), member("b", "v2")]);
    return t;
  }
  const frame = (seq: number) => packFrame(seq, new Float32Array(960).fill(0.5));

  it("sends captured frames with at most two in flight", async () => {
    const { engine, calls, voice } = await onAir();
    for (let i = 0; i < 3; i++) engine.onFrame!(frame(i));
    expect(calls.map((c) => c.args.slice(0, 2))).toEqual([
      ["s1", "v1"],
      ["s1", "v1"],
    ]);
    expect(calls[0]!.args[2]).toBe(toBase64(frame(0)));
    expect(voice.counters.captureDropped).toBe(1);
    calls[0]!.resolve();
    await flush();
    engine.onFrame!(frame(3));
    expect(calls).toHaveLength(3);
  });

  it("sends nothing while muted, and stops capturing with the last direct peer", async () => {
    const { engine, calls, voice } = await onAir();
    voice.mute(true);
    engine.onFrame!(frame(0));
    expect(calls).toHaveLength(0);
    voice.sync("me", [member("me", "v1")]);
    expect(engine.onFrame).toBeNull();
  });

  it("plays frames addressed to it on the peer's timeline, and drops what it must", async () => {
    const { engine, voice } = await onAir();
    const out = engine.outputs[0]!;
    voice.direct({ type: "voiceFrame", from: "v2", to: "v1", data: toBase64(frame(7)) });
    voice.direct({ type: "voiceFrame", from: "v2", to: "v1", data: toBase64(frame(8)) });
    voice.direct({ type: "voiceFrame", from: "v2", to: "v1", data: toBase64(new Uint8Array(10)) });
    voice.direct({ type: "voiceFrame", from: "v2", to: "other", data: toBase64(frame(9)) });
    voice.deafen(true);
    voice.direct({ type: "voiceFrame", from: "v2", to: "v1", data: toBase64(frame(9)) });
    expect(out.played.map((p) => p.start)).toEqual([10.06, 10.08]);
    expect(out.played[0]!.samples[0]).toBeCloseTo(0.5, 4);
    expect(voice.counters.playbackDropped).toBe(1);
  });

  it("gives the speaking indicator the open microphone and the unrestricted peers", async () => {
    const { voice } = await onAir();
    expect(voice.meters().map((m) => [m.key, m.samples[0]])).toEqual([
      ["self", 0.5],
      ["v2", 0.25],
    ]);
    voice.mute(true);
    expect(voice.meters().map((m) => m.key)).toEqual(["v2"]);
  });

  it("shows the route the backend reports", async () => {
    const { voice } = await onAir();
    voice.direct({ type: "voiceRoute", from: "v2", to: "v1", route: "relay" });
    expect(voice.peers.value.get("v2")).toMatchObject({ route: "relay", link: "connected" });
  });

  it("uses WebRTC for a member without the direct transport", async () => {
    const t = setup({ prefs: { experimentalVoice: true } });
    await t.voice.start("r1");
    t.voice.sync("me", [member("me", "v1"), member("b", "v2", { direct: false })]);
    expect([t.pcs.length, t.voice.peers.value.get("v2")!.route]).toEqual([1, null]);
  });
});

describe("Voice: WebRTC signals", () => {
  it("keeps signals that come before their sender, the newest 256, and applies them after the sync", async () => {
    const { voice, pcs } = setup();
    await voice.start("r1");
    voice.sync("me", [member("me", "v5")]);
    for (let i = 0; i <= kMaxEarlySignals; i++) voice.receive({ from: "v2", to: "v5", data: { candidate: { candidate: "c" + i } } });
    voice.receive({ from: "v2", to: "v5", data: { description: { type: "offer", sdp: "x" } } });
    voice.sync("me", [member("me", "v5"), member("b", "v2", { direct: false })]);
    await flush();
    const pc = pcs[0]!;
    expect(pc.remote).toEqual([{ type: "offer", sdp: "x" }]);
    // 258 signals: the two oldest were pushed out; the candidates left wait for the offer.
    expect(pc.candidates).toHaveLength(kMaxEarlySignals - 1);
    expect(pc.candidates[0]).toEqual({ candidate: "c2" });
  });

  it("ignores older revisions and takes a newer offer only from the offering side", async () => {
    const { voice, pcs, sent } = setup();
    await voice.start("r1");
    voice.sync("me", [member("me", "v5"), member("b", "v2", { direct: false }), member("c", "v9", { direct: false })]);
    await flush();
    // v5 < v9: this side offers to v9.
    expect(sent.filter((c) => c.type === "signal").map((c) => c.to)).toEqual(["v9"]);
    voice.receive({ from: "v2", to: "v5", data: { description: { type: "offer", sdp: "r1" }, revision: 1 } });
    voice.receive({ from: "v2", to: "v5", data: { description: { type: "offer", sdp: "r0" }, revision: 0 } });
    voice.receive({ from: "v9", to: "v5", data: { description: { type: "offer", sdp: "bad" }, revision: 3 } });
    await flush();
    expect(pcs.map((p) => [p.closed, p.remote])).toEqual([
      [true, []],
      [false, []],
      [false, [{ type: "offer", sdp: "r1" }]],
    ]);
  });

  it("a newer offer naming TCP relays starts over with them only", async () => {
    const { voice, pcs } = setup();
    await voice.start("r1");
    voice.ice([{ urls: "stun:s.test" }, { urls: "turns:t.test" }]);
    voice.sync("me", [member("me", "v5"), member("b", "v2", { direct: false })]);
    voice.receive({ from: "v2", to: "v5", data: { description: { type: "offer", sdp: "x" }, revision: 1, relayTCP: true } });
    await flush();
    expect(pcs.map((p) => [p.closed, p.config])).toEqual([
      [true, { iceServers: [{ urls: "stun:s.test" }, { urls: "turns:t.test" }] }],
      [false, { iceServers: [{ urls: ["turns:t.test"] }], iceTransportPolicy: "relay" }],
    ]);
  });
});

describe("Voice: the direct-audio journal", () => {
  it("writes the start, a sample every 5 s with the counters, and the stop", async () => {
    vi.useFakeTimers();
    try {
      const { voice, engine, journal, calls } = setup({ prefs: { experimentalVoice: true }, journal: true });
      await voice.start("r1");
      voice.sync("me", [member("me", "v1"), member("b", "v2")]);
      engine.onFrame!(packFrame(0, new Float32Array(960)));
      calls[0]!.resolve();
      vi.advanceTimersByTime(5000);
      engine.contextWatch!();
      voice.stop();
      engine.contextWatch!();
      vi.advanceTimersByTime(10000);
      expect(journal.map((r) => r.event)).toEqual(["started", "sample", "audio-context", "stopped"]);
      expect(journal[1]).toMatchObject({ context: "running", muted: false, deaf: false, microphone: true, directPeers: 1, playingOutputs: 1, captured: 1, captureDropped: 0 });
      expect(Object.keys(journal[1]!).sort()).toEqual(
        ["epoch", "event", "context", "muted", "deaf", "microphone", "directPeers", "playingOutputs", "captured", "captureDropped", "captureErrors", "received", "scheduled", "playbackDropped", "resyncs"].sort(),
      );
    } finally {
      vi.useRealTimers();
    }
  });

  it("writes nothing for WebRTC air, and notes a capture processor that did not load", async () => {
    const a = setup({ journal: true });
    await a.voice.start("r1");
    a.voice.stop();
    expect(a.journal).toEqual([]);
    const b = setup({ prefs: { experimentalVoice: true }, journal: true });
    b.engine.captureFails = true;
    await b.voice.start("r1");
    expect(b.journal.map((r) => r.event)).toEqual(["worklet-unavailable"]);
  });
});

describe("Voice: devices from the settings", () => {
  it("incoming audio the system refuses to play asks for the sound button twice", async () => {
    const { voice, engine, pcs, notices } = setup({ direct: false });
    await voice.start("r1");
    voice.sync("me", [member("me", "v1"), member("b", "v2", { direct: false })]);
    engine.refusePlayback = true;
    (pcs[0]!.ontrack as unknown as (e: unknown) => void)({ streams: [{}] });
    await flush();
    expect(notices).toEqual(["Нажмите кнопку звука дважды, чтобы включить воспроизведение"]);
  });

  it("applies volume and output at once and rebuilds the microphone only for its own settings", async () => {
    const { voice, engine } = setup();
    await voice.start("r1");
    expect(engine.sinks).toEqual([""]);
    await voice.applyDevices({ ...kDefaultPreferences, volume: 40, outputDevice: "out-2" });
    expect([engine.output.volume, engine.sinks, engine.reconfigured]).toEqual([40, ["", "out-2"], []]);
    await voice.applyDevices({ ...kDefaultPreferences, volume: 40, outputDevice: "out-2", sensitivity: 150 });
    expect(engine.reconfigured.map((p) => p.sensitivity)).toEqual([150]);
    await voice.applyDevices({ ...kDefaultPreferences, volume: 40, outputDevice: "out-2", sensitivity: 150, mode: "hold" });
    expect([engine.reconfigured.length, voice.mode.value, voice.muted.value]).toEqual([1, "hold", true]);
    // The gate's threshold changes while it runs.
    await voice.applyDevices({ ...kDefaultPreferences, volume: 40, outputDevice: "out-2", sensitivity: 150, mode: "hold", noiseFloor: -50 });
    expect([engine.reconfigured.length, engine.floors]).toEqual([1, [-50]]);
  });

  it("an output that cannot be chosen is shown, the air goes on", async () => {
    const { voice, engine, notices } = setup();
    engine.sinkFails = true;
    await voice.start("r1", {});
    expect([voice.onAir.value, notices]).toEqual([true, ["Не удалось выбрать устройство вывода"]]);
  });

  it("recording a voice sample closes the air's microphone and announces it", async () => {
    const { voice, sent, engine } = setup();
    await voice.start("r1");
    voice.sync("me", [member("me", "v1")]);
    voice.setRecordingSample(true);
    expect([engine.enabled, voiceCommands(sent).at(-1)!.muted]).toEqual([false, true]);
    voice.setRecordingSample(false);
    expect([engine.enabled, voiceCommands(sent).at(-1)!.muted]).toEqual([true, false]);
  });

  it("a gate or isolation failure during air leaves it and shows why", async () => {
    const { voice, engine, sent, notices } = setup();
    await voice.start("c1", { call: true });
    engine.failure!("Сбой выделения голоса");
    expect([voice.room.value, notices, sent.at(-1)]).toEqual(["", ["Сбой выделения голоса"], { type: "hangup", room: "c1" }]);
  });

  it("chimes for members who join later, not for those already there, and not while deafened", async () => {
    const { voice, engine } = setup({ peers: true, direct: false });
    await voice.start("r1");
    voice.sync("me", [member("me", "v1"), member("a", "va")]);
    expect(engine.chimes).toBe(0);
    voice.sync("me", [member("me", "v1"), member("a", "va"), member("b", "vb")]);
    expect(engine.chimes).toBe(1);
    voice.deafen(true);
    voice.sync("me", [member("me", "v1"), member("a", "va"), member("b", "vb"), member("c", "vc")]);
    expect(engine.chimes).toBe(1);
  });

  it("undeafening that the system refuses to play says so", async () => {
    const { voice, engine, notices } = setup();
    await voice.start("r1");
    engine.playing = false;
    voice.deafen(true);
    voice.deafen(false);
    await flush();
    expect(notices).toEqual(["Система заблокировала воспроизведение звука"]);
  });
});
