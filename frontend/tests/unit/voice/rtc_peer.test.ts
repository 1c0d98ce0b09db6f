import { describe, expect, it } from "vitest";
import type { SignalData } from "../../../src/protocol/commands";
import { RtcPeer, kWatchMs, tcpRelayServers, type RtcPeerOptions } from "../../../src/voice/rtc_peer";
import type { LinkState } from "../../../src/voice/texts";

class FakePC {
  remote: RTCSessionDescriptionInit[] = [];
  candidates: unknown[] = [];
  remoteDescription: unknown = null;
  localDescription: { toJSON(): unknown } | null = null;
  connectionState = "new";
  offers: unknown[] = [];
  failNext = false;
  ontrack: ((e: unknown) => void) | null = null;
  onicecandidate: ((e: { candidate: { toJSON(): unknown } | null }) => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  closed = false;
  addTrack() {}
  async createOffer(options: unknown) {
    if (this.failNext) throw new Error("no");
    this.offers.push(options);
    return { type: "offer", sdp: "o" + this.offers.length };
  }
  async createAnswer() {
    return { type: "answer", sdp: "a" };
  }
  async setLocalDescription(d: unknown) {
    this.localDescription = { toJSON: () => d };
  }
  async setRemoteDescription(d: RTCSessionDescriptionInit) {
    this.remote.push(d);
    this.remoteDescription = d;
  }
  async addIceCandidate(c: unknown) {
    this.candidates.push(c);
  }
  close() {
    this.closed = true;
  }
  state(s: string) {
    this.connectionState = s;
    this.onconnectionstatechange?.();
  }
}

function setup(own: string, remote: string, servers: RTCIceServer[] = [], options: RtcPeerOptions = {}) {
  const pc = new FakePC();
  const configs: RTCConfiguration[] = [];
  const replaced: [number, boolean, number][] = [];
  const sent: SignalData[] = [];
  const links: LinkState[] = [];
  const reports: string[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const peer = new RtcPeer(own, remote, 0, {
    send: (d) => void sent.push(d),
    servers: () => servers,
    replace: (revision, relayTCP, retries) => void replaced.push([revision, relayTCP, retries]),
    outgoing: () => null,
    incoming: () => undefined,
    linkChanged: (l) => void links.push(l),
    report: (t) => void reports.push(t),
    connection: (config) => {
      configs.push(config);
      return pc as unknown as RTCPeerConnection;
    },
    setTimer: (fn, ms) => {
      timers.push({ fn, ms });
      return timers.length;
    },
    clearTimer: (h) => {
      timers[(h as number) - 1] = { fn: () => undefined, ms: -1 };
    },
  }, options);
  const flush = () => new Promise((r) => setTimeout(r, 0));
  const fire = () => {
    const t = timers.shift()!;
    expect(t.ms).toBe(kWatchMs);
    t.fn();
  };
  return { peer, pc, sent, links, reports, flush, fire, timers, configs, replaced };
}

describe("RtcPeer", () => {
  it("offers from the smaller voice id and sends its candidates after the description", async () => {
    const t = setup("a1", "b2");
    t.pc.onicecandidate!({ candidate: { toJSON: () => ({ candidate: "c1" }) } });
    await t.flush();
    expect(t.sent).toEqual([{ description: { type: "offer", sdp: "o1" }, revision: 0, relayTCP: false }, { candidate: { candidate: "c1" }, revision: 0 }]);
    expect(setup("b2", "a1").peer.offerer).toBe(false);
  });

  it("answers an offer, holding candidates that came before it", async () => {
    const t = setup("b2", "a1");
    t.peer.receive({ candidate: { candidate: "early" } });
    t.peer.receive({ description: { type: "offer", sdp: "x" } });
    await t.flush();
    expect([t.pc.remote, t.pc.candidates, t.sent]).toEqual([[{ type: "offer", sdp: "x" }], [{ candidate: "early" }], [{ description: { type: "answer", sdp: "a" }, revision: 0 }]]);
  });

  it("takes an answer only while its offer is outstanding", async () => {
    const t = setup("a1", "b2");
    await t.flush();
    t.peer.receive({ description: { type: "answer", sdp: "1" } });
    t.peer.receive({ description: { type: "answer", sdp: "2" } });
    await t.flush();
    expect(t.pc.remote).toEqual([{ type: "answer", sdp: "1" }]);
  });

  it("restarts ICE twice on the offering side, then marks the peer as failed", async () => {
    const t = setup("a1", "b2");
    await t.flush();
    t.fire();
    await t.flush();
    t.fire();
    await t.flush();
    t.fire();
    expect(t.pc.offers).toEqual([{}, { iceRestart: true }, { iceRestart: true }]);
    expect(t.links).toEqual(["timedOut"]);
  });

  it("starts over in TCP-relay mode when the remote follows revisions and TCP relays exist", async () => {
    const servers = [{ urls: ["stun:s.test", "turn:t.test?transport=tcp"] }];
    const t = setup("a1", "b2", servers);
    expect(t.configs[0]).toEqual({ iceServers: servers });
    t.peer.receive({ candidate: { candidate: "c" }, revision: 0 });
    await t.flush();
    t.fire();
    expect(t.replaced).toEqual([[1, true, 1]]);
    expect(t.pc.offers).toEqual([{}]);
    // A remote that never sent a revision gets an ICE restart instead.
    const old = setup("a1", "b2", servers);
    await old.flush();
    old.fire();
    await old.flush();
    expect([old.replaced, old.pc.offers]).toEqual([[], [{}, { iceRestart: true }]]);
  });

  it("in TCP-relay mode uses only the TCP relays, relay-only, and names the mode in its offers", async () => {
    const t = setup("a1", "b2", [{ urls: "turn:t.test?transport=udp" }, { urls: ["turns:t.test", "turn:t.test?transport=tcp"] }], { relayTCP: true, retries: 1 });
    expect(t.configs[0]).toEqual({ iceServers: [{ urls: ["turns:t.test", "turn:t.test?transport=tcp"] }], iceTransportPolicy: "relay" });
    await t.flush();
    expect(t.sent[0]).toMatchObject({ relayTCP: true, revision: 0 });
    // The retry it carries over counts: one more leads back, the next one fails.
    t.fire();
    expect(t.replaced).toEqual([]);
    await t.flush();
    t.fire();
    expect(t.links).toEqual(["timedOut"]);
  });

  it("resets the watch once connected and watches again after a drop", async () => {
    const t = setup("b2", "a1");
    t.pc.state("connected");
    t.pc.state("disconnected");
    expect(t.links).toEqual(["connected", "disconnected"]);
    expect(t.timers.filter((x) => x.ms === kWatchMs)).toHaveLength(1);
  });

  it("reports a failed step unless closed", async () => {
    const t = setup("a1", "b2");
    await t.flush();
    t.pc.failNext = true;
    t.fire();
    await t.flush();
    expect(t.reports).toEqual(["Не удалось согласовать голосовое соединение"]);
    t.peer.close();
    t.peer.receive({ description: { type: "offer", sdp: "late" } });
    await t.flush();
    expect([t.pc.closed, t.pc.remote]).toEqual([true, []]);
  });
});

describe("TCP relays", () => {
  it.each([
    ["turn with transport=tcp", "turn:a?transport=tcp", true],
    ["turns without a query", "turns:a:443", true],
    ["turns with transport=tcp", "turns:a?transport=tcp", true],
    ["turn over udp", "turn:a?transport=udp", false],
    ["turn without a query", "turn:a", false],
    ["stun", "stun:a", false],
  ])("%s", (_label, url, kept) => {
    expect(tcpRelayServers([{ urls: url, username: "u", credential: "c" }])).toEqual(kept ? [{ urls: [url], username: "u", credential: "c" }] : []);
  });
});
