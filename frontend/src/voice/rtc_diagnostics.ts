// The WebRTC journal of one connection: a sample on creation, on each signalling, gathering, ICE
// and connection state change, at fixed times after creation, on candidate errors and once when
// closing. Only counters and state names leave the page — no addresses, SDP, credentials or ids.

export const kSampleTimesMs = [2000, 8000, 14000, 29000, 44000, 50000] as const;
const kStateEvents = ["signalingstatechange", "icegatheringstatechange", "iceconnectionstatechange", "connectionstatechange"] as const;

export interface ConnectionStates {
  signalingState: string;
  iceGatheringState: string;
  iceConnectionState: string;
  connectionState: string;
}

type Report = Record<string, unknown> & { type?: string; id?: string };

const text = (v: unknown) => (typeof v === "string" ? v : "");
const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0);

// One record from the connection's states and its statistics (null when they could not be read).
export function diagnosticRecord(
  peer: number,
  event: string,
  elapsedMs: number,
  states: ConnectionStates,
  stats: Iterable<Report> | null,
  errorCode = 0,
): Record<string, unknown> {
  const reports = stats ? [...stats] : [];
  const byId = new Map(reports.filter((r) => typeof r.id === "string").map((r) => [r.id!, r]));
  const pairs = reports.filter((r) => r.type === "candidate-pair");
  const transport = reports.find((r) => r.type === "transport");
  const selectedId = text(transport?.selectedCandidatePairId);
  const selected = (selectedId !== "" ? byId.get(selectedId) : undefined) ?? pairs.find((p) => p.selected === true || (p.nominated === true && p.state === "succeeded"));
  const local = selected ? byId.get(text(selected.localCandidateId)) : undefined;
  const remote = selected ? byId.get(text(selected.remoteCandidateId)) : undefined;
  const sum = (key: string) => pairs.reduce((n, p) => n + count(p[key]), 0);
  const audio = (type: string, key: string) => reports.filter((r) => r.type === type && (r.kind === "audio" || r.mediaType === "audio")).reduce((n, r) => n + count(r[key]), 0);
  const record: Record<string, unknown> = {
    peer,
    event,
    elapsedMs: Math.max(0, Math.round(elapsedMs)),
    stats: stats !== null,
    signaling: states.signalingState,
    gathering: states.iceGatheringState,
    ice: states.iceConnectionState,
    connection: states.connectionState,
    dtls: text(transport?.dtlsState),
    selected: selected !== undefined,
    nominated: pairs.some((p) => p.nominated === true),
    localType: text(local?.candidateType),
    remoteType: text(remote?.candidateType),
    protocol: text(local?.protocol),
    relayProtocol: text(local?.relayProtocol),
    localCandidates: reports.filter((r) => r.type === "local-candidate").length,
    remoteCandidates: reports.filter((r) => r.type === "remote-candidate").length,
    pairs: pairs.length,
    succeeded: pairs.filter((p) => p.state === "succeeded").length,
    checksSent: sum("requestsSent"),
    repliesReceived: sum("responsesReceived"),
    checksReceived: sum("requestsReceived"),
    repliesSent: sum("responsesSent"),
    audioSent: audio("outbound-rtp", "packetsSent"),
    audioReceived: audio("inbound-rtp", "packetsReceived"),
  };
  if (errorCode > 0) record.errorCode = Math.floor(errorCode);
  return record;
}

export interface DiagnosticsHost {
  log(record: Record<string, unknown>): void;
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

type Connection = ConnectionStates & {
  getStats(): Promise<{ forEach(fn: (r: Report) => void): void }>;
  addEventListener?(type: string, fn: (e: Event) => void): void;
  removeEventListener?(type: string, fn: (e: Event) => void): void;
};

export class RtcDiagnostics {
  private readonly started: number;
  private readonly timers: unknown[] = [];
  private closed = false;
  private readonly onState = (e: Event) => void this.sample(e.type);
  private readonly onError = (e: Event) => void this.sample("icecandidateerror", count((e as Event & { errorCode?: unknown }).errorCode));

  constructor(
    private readonly pc: Connection,
    private readonly peer: number,
    private readonly host: DiagnosticsHost,
  ) {
    this.started = host.now();
    for (const type of kStateEvents) pc.addEventListener?.(type, this.onState);
    pc.addEventListener?.("icecandidateerror", this.onError);
    for (const ms of kSampleTimesMs) this.timers.push(host.setTimer(() => void this.sample("sample"), ms));
    void this.sample("created");
  }

  // The last record; nothing is written after it.
  close(): void {
    if (this.closed) return;
    this.finish();
    const record = diagnosticRecord(this.peer, "closed", this.host.now() - this.started, this.pc, null);
    this.host.log(record);
  }

  private finish(): void {
    this.closed = true;
    for (const t of this.timers) this.host.clearTimer(t);
    for (const type of kStateEvents) this.pc.removeEventListener?.(type, this.onState);
    this.pc.removeEventListener?.("icecandidateerror", this.onError);
  }

  private async sample(event: string, errorCode = 0): Promise<void> {
    if (this.closed) return;
    const elapsed = this.host.now() - this.started;
    let stats: Report[] | null = null;
    try {
      const out: Report[] = [];
      (await this.pc.getStats()).forEach((r) => out.push(r));
      stats = out;
    } catch {
      stats = null;
    }
    if (this.closed) return;
    this.host.log(diagnosticRecord(this.peer, event, elapsed, this.pc, stats, errorCode));
  }
}
