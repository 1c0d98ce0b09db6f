import { describe, expect, it } from "vitest";
import type { Command } from "../../../src/commands";
import type { ProtocolHandlers } from "../../../src/protocol/events";
import type { CurrentCall, Member, RemoteVoice } from "../../../src/protocol/records";
import type { StateSnapshot } from "../../../src/protocol/state";
import { ClientState } from "../../../src/state/client";
import type { AudioEngine, PeerOutput } from "../../../src/voice/engine";
import { VoiceFeature } from "../../../src/voice/feature";
import { kDefaultPreferences } from "../../../src/voice/host";

const output = (): PeerOutput => ({ play() {}, setGain() {}, level: () => 0, samples: () => new Float32Array(2048), close() {} });
const engine = (): AudioEngine => ({
  open: async () => ({ hasMicrophone: true, warning: "" }),
  setMicrophone() {},
  outgoing: () => null,
  startCapture: async () => undefined,
  stopCapture() {},
  peer: output,
  setOutput() {},
  now: () => 0,
  contextState: () => "running",
  level: () => 0,
  samples: () => new Float32Array(2048),
  close() {},
});

function setup(answer: (c: Command) => Command | null = (c) => c, direct = false, hold = false) {
  const watched: unknown[][] = [];
  const asked: string[] = [];
  const sent: Command[] = [];
  const notices: string[] = [];
  let handlers: ProtocolHandlers = {};
  const state = new ClientState({ get: () => undefined, set() {}, remove() {} });
  const feature = new VoiceFeature(
    {
      state,
      send: async (c) => {
        sent.push(c);
        watched.push(["sent", c.type]);
      },
      call: async () => null,
      has: (m) => direct && m === "SendVoiceFrame",
      session: () => "s1",
      directServer: () => direct,
      preferences: () => ({
        ...kDefaultPreferences,
        experimentalVoice: direct,
        ...(hold ? { mode: "hold" as const, talkKey: { code: "KeyV", vk: 86, label: "V" } } : {}),
      }),
      notice: (t) => void notices.push(t),
      subscribe: (h) => {
        handlers = h;
        return () => (handlers = {});
      },
      confirmTransfer: async (c, destination) => {
        asked.push(destination);
        return answer(c);
      },
      talkKey: {
        has: () => true,
        call: async (_m, ...args) => {
          watched.push(args);
          return true;
        },
        on: () => () => undefined,
        target: new EventTarget() as unknown as Window,
        notice: () => undefined,
      },
    },
    engine,
  );
  feature.attach();
  // Peer connections exist in this test's web view.
  (globalThis as { RTCPeerConnection?: unknown }).RTCPeerConnection ??= class {
    addTrack() {}
    close() {}
    createOffer = () => new Promise(() => undefined);
  };
  return { feature, sent, notices, state, handlers: () => handlers, watched, asked };
}

const call: CurrentCall = { id: "c1", name: "Аня", waiting: false, invitees: [] };
const me = (voice: string): Member => ({ id: "me", voice, direct: false, voiceMutedUntil: "", mixId: "" }) as Member;
const snap = (s: Partial<StateSnapshot>): StateSnapshot =>
  ({ self: "me", room: "", incoming: [], call: null, remoteVoice: null, members: [], flags: { chatRoom: null }, rooms: [], ...s }) as StateSnapshot;
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("VoiceFeature", () => {
  it("joins a new call, and hangs up when the user ends it", async () => {
    const { feature, sent } = setup();
    feature.stateApplied(snap({ call, room: "c1" }));
    await flush();
    expect(feature.voice.room.value).toBe("c1");
    feature.stateApplied(snap({ call, room: "c1", members: [me("v1")] }));
    expect(feature.voice.own.value).toBe("v1");
    feature.leave();
    expect(sent.map((c) => c.type)).toEqual(["voice", "hangup"]);
  });

  it("stops without a hangup when the call ends or moves to another device", async () => {
    const { feature, sent } = setup();
    feature.stateApplied(snap({ call }));
    await flush();
    const remote: RemoteVoice = { id: "v9", room: "c1", callName: "Аня", muted: false, deaf: false, voiceMutedUntil: "", canDisconnect: true };
    feature.stateApplied(snap({ call, remoteVoice: remote }));
    expect(feature.voice.room.value).toBe("");
    feature.stateApplied(snap({}));
    expect(sent.map((c) => c.type)).toEqual(["voice"]);
  });

  it("leaves a room's air when the account is no longer in the room", async () => {
    const { feature } = setup();
    await feature.join("r1", true);
    feature.stateApplied(snap({ room: "r1", members: [me("v1")] }));
    expect(feature.voice.onAir.value).toBe(true);
    feature.stateApplied(snap({ room: "r2" }));
    expect(feature.voice.room.value).toBe("");
  });

  it("keeps air in a room apart from the open chat while the room exists", async () => {
    const { feature } = setup();
    const separate = { chatRoom: "" } as StateSnapshot["flags"];
    const rooms = [{ id: "ch1", rooms: [{ id: "r1", rooms: [] }] }] as unknown as StateSnapshot["rooms"];
    await feature.join("r1", true);
    feature.stateApplied(snap({ flags: separate, rooms, members: [me("v1")] }));
    expect(feature.voice.own.value).toBe("v1");
    feature.stateApplied(snap({ flags: separate, rooms: [{ ...rooms[0]!, rooms: [] }] }));
    expect(feature.voice.room.value).toBe("");
  });

  it("refuses without the permission, and asks before taking over air elsewhere", async () => {
    const declined = setup(() => null);
    await declined.feature.join("r1", false);
    expect(declined.notices).toEqual(["Нет права вступать в эфир этого канала"]);
    declined.state.remoteVoice.value = { id: "v9", room: "r0", callName: "", muted: true, deaf: false, voiceMutedUntil: "", canDisconnect: true };
    await declined.feature.join("r1", true);
    expect(declined.sent).toEqual([]);
    const accepted = setup((c) => ({ ...c, replaceVoice: "v9" }));
    accepted.state.remoteVoice.value = declined.state.remoteVoice.value;
    await accepted.feature.join("r1", true, "Клуб · Кино");
    expect(accepted.asked).toEqual(["Клуб · Кино"]);
    expect(accepted.sent[0]).toMatchObject({ type: "voice", replaceVoice: "v9", muted: true, manualMute: true });
    expect(accepted.feature.callBlocked()).not.toBe("");
  });

  it("hands the server's voice events to the session", async () => {
    const { feature, handlers } = setup((c) => c, true);
    await feature.join("r1", true);
    const direct = (m: Member) => ({ ...m, direct: true });
    feature.stateApplied(snap({ room: "r1", members: [direct(me("v1")), { ...direct(me("v2")), id: "b" }] }));
    handlers().voiceRoute?.({ type: "voiceRoute", from: "v2", to: "v1", route: "udp" }, false);
    expect(feature.voice.peers.value.get("v2")?.route).toBe("udp");
    // Events of the local history are not the server's.
    handlers().voiceRoute?.({ type: "voiceRoute", from: "v2", to: "v1", route: "relay" }, true);
    expect(feature.voice.peers.value.get("v2")?.route).toBe("udp");
    feature.end();
    expect(feature.voice.room.value).toBe("");
  });
});

describe("VoiceFeature: push to talk", () => {
  it("binds the key once on air in hold mode, pauses it with the settings, and unbinds on leaving", async () => {
    const { feature, watched } = setup((c) => c, false, true);
    await feature.join("r1", true);
    expect(watched).toEqual([
      ["sent", "voice"],
      [expect.any(Number), 86],
    ]);
    feature.voice.pauseBinding(true);
    feature.voice.pauseBinding(false);
    feature.leave();
    expect(watched.slice(2).map((a) => a[1])).toEqual([0, 86, 0, "voice"]);
  });

  it("a key chosen in the settings during air is bound at once, before the preferences are stored", async () => {
    const { feature, watched } = setup((c) => c, false, true);
    await feature.join("r1", true);
    const prefs = { ...kDefaultPreferences, mode: "hold" as const, talkKey: { code: "KeyG", vk: 71, label: "G" } };
    await feature.voice.applyDevices(prefs);
    expect(watched.filter((a) => a[0] !== "sent").map((a) => a[1])).toEqual([86, 71]);
    await feature.voice.applyDevices({ ...prefs, mode: "open" });
    expect(watched.filter((a) => a[0] !== "sent").map((a) => a[1])).toEqual([86, 71, 0]);
  });

  it("binds nothing in open mode", async () => {
    const { feature, watched } = setup();
    await feature.join("r1", true);
    feature.leave();
    expect(watched.filter((a) => a[0] !== "sent")).toEqual([]);
  });
});
