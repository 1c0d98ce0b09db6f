import { describe, expect, it } from "vitest";
import { RtcDiagnostics, diagnosticRecord, kSampleTimesMs } from "../../../src/voice/rtc_diagnostics";

const states = { signalingState: "stable", iceGatheringState: "complete", iceConnectionState: "connected", connectionState: "connected" };

const stats = [
  { type: "transport", id: "T", dtlsState: "connected", selectedCandidatePairId: "P1" },
  { type: "candidate-pair", id: "P1", localCandidateId: "L1", remoteCandidateId: "R1", state: "succeeded", nominated: true, requestsSent: 4, responsesReceived: 3, requestsReceived: 2, responsesSent: 2 },
  { type: "candidate-pair", id: "P2", localCandidateId: "L2", remoteCandidateId: "R1", state: "failed", requestsSent: 5 },
  { type: "local-candidate", id: "L1", candidateType: "relay", protocol: "udp", relayProtocol: "tcp", address: "10.0.0.1" },
  { type: "local-candidate", id: "L2", candidateType: "host", protocol: "udp", address: "192.168.0.2" },
  { type: "remote-candidate", id: "R1", candidateType: "srflx", address: "203.0.113.5" },
  { type: "outbound-rtp", kind: "audio", packetsSent: 120 },
  { type: "inbound-rtp", kind: "audio", packetsReceived: 118 },
];

describe("WebRTC diagnostic records", () => {
  it("carry counters and state names only", () => {
    const record = diagnosticRecord(3, "sample", 2001.4, states, stats);
    expect(record).toEqual({
      peer: 3,
      event: "sample",
      elapsedMs: 2001,
      stats: true,
      signaling: "stable",
      gathering: "complete",
      ice: "connected",
      connection: "connected",
      dtls: "connected",
      selected: true,
      nominated: true,
      localType: "relay",
      remoteType: "srflx",
      protocol: "udp",
      relayProtocol: "tcp",
      localCandidates: 2,
      remoteCandidates: 1,
      pairs: 2,
      succeeded: 1,
      checksSent: 9,
      repliesReceived: 3,
      checksReceived: 2,
      repliesSent: 2,
      audioSent: 120,
      audioReceived: 118,
    });
    expect(JSON.stringify(record)).not.toMatch(/10\.0\.0\.1|192\.168|203\.0/);
  });

  it("without statistics say so, and name a candidate error's code", () => {
    expect(diagnosticRecord(1, "icecandidateerror", 5, states, null, 701)).toMatchObject({ stats: false, selected: false, pairs: 0, errorCode: 701 });
  });
});

class FakeConnection {
  signalingState = "have-local-offer";
  iceGatheringState = "gathering";
  iceConnectionState = "checking";
  connectionState = "connecting";
  listeners = new Map<string, (e: Event) => void>();
  async getStats() {
    return new Map(stats.map((s) => [s.id, s]));
  }
  addEventListener(type: string, fn: (e: Event) => void) {
    this.listeners.set(type, fn);
  }
  removeEventListener(type: string) {
    this.listeners.delete(type);
  }
}

describe("a connection's journal", () => {
  it("samples on creation, state changes, errors and the fixed times, and once when closing", async () => {
    const pc = new FakeConnection();
    const records: Record<string, unknown>[] = [];
    const timers: { fn: () => void; ms: number; cleared: boolean }[] = [];
    let now = 1000;
    const journal = new RtcDiagnostics(pc as never, 7, {
      log: (r) => void records.push(r),
      now: () => now,
      setTimer: (fn, ms) => timers.push({ fn, ms, cleared: false }) - 1,
      clearTimer: (h) => void (timers[h as number]!.cleared = true),
    });
    expect(timers.map((t) => t.ms)).toEqual([...kSampleTimesMs]);
    await Promise.resolve();
    await Promise.resolve();
    now = 1500;
    pc.listeners.get("connectionstatechange")!(new Event("connectionstatechange"));
    pc.listeners.get("icecandidateerror")!(Object.assign(new Event("icecandidateerror"), { errorCode: 701 }));
    now = 3000;
    timers[0]!.fn();
    for (let i = 0; i < 6; i++) await Promise.resolve();
    journal.close();
    journal.close();
    timers[1]!.fn();
    for (let i = 0; i < 6; i++) await Promise.resolve();
    expect(records.map((r) => [r.event, r.elapsedMs, r.peer])).toEqual([
      ["created", 0, 7],
      ["connectionstatechange", 500, 7],
      ["icecandidateerror", 500, 7],
      ["sample", 2000, 7],
      ["closed", 2000, 7],
    ]);
    expect(records[2]!.errorCode).toBe(701);
    expect(timers.every((t) => t.cleared)).toBe(true);
    expect(pc.listeners.size).toBe(0);
  });
});
