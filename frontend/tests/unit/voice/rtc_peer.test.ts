import { describe, expect, it } from "vitest";
import type { SignalData } from "../../../src/protocol/commands";
import { RtcPeer, kWatchMs } from "../../../src/voice/rtc_peer";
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

function setup(own: string, remote: string) {
  const pc = new FakePC();
  const sent: SignalData[] = [];
  const links: LinkState[] = [];
  const reports: string[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const peer = new RtcPeer(own, remote, 0, {
    send: (d) => void sent.push(d),
    servers: () => [],
    outgoing: () => null,
    incoming: () => undefined,
    linkChanged: (l) => void links.push(l),
    report: (t) => void reports.push(t),
    connection: () => pc as unknown as RTCPeerConnection,
    setTimer: (fn, ms) => {
      timers.push({ fn, ms });
      return timers.length;
    },
    clearTimer: (h) => {
      timers[(h as number) - 1] = { fn: () => undefined, ms: -1 };
    },
  });
  const flush = () => new Promise((r) => setTimeout(r, 0));
  const fire = () => {
    const t = timers.shift()!;
    expect(t.ms).toBe(kWatchMs);
    t.fn();
  };
  return { peer, pc, sent, links, reports, flush, fire, timers };
}

describe("RtcPeer", () => {
  it("offers from the smaller voice id and sends its candidates after the description", async () => {
    const t = setup("a1", "b2");
    t.pc.onicecandidate!({ candidate: { toJSON: () => ({ candidate: "c1" }) } });
    await t.flush();
    expect(t.sent).toEqual([{ description: { type: "offer", sdp: "o1" }, revision: 0 }, { candidate: { candidate: "c1" }, revision: 0 }]);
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
