// One WebRTC participant. The side with the smaller voice id offers; every step of one peer runs
// in order through a queue, and a local candidate leaves only after the local description of the
// same revision. A connection that does not come up within 15 s is retried twice before the peer
// counts as failed: the offering side either starts over at the next revision in the other
// TCP-relay mode (a path through TCP relays gets through networks that block UDP) or restarts ICE.

import type { SignalData } from "../protocol/commands";
import type { LinkState } from "./texts";
import { kVoiceTexts } from "./texts";

export const kWatchMs = 15_000;
const kRetries = 2;

// The TURN entries usable over TCP: "turn:" or "turns:" addresses with "transport=tcp", and
// "turns:" addresses without a query (TLS runs over TCP). Entries left without one are dropped.
export function tcpRelayServers(servers: readonly RTCIceServer[]): RTCIceServer[] {
  const out: RTCIceServer[] = [];
  for (const server of servers) {
    const urls = (Array.isArray(server.urls) ? server.urls : [server.urls]).filter((u): u is string => typeof u === "string");
    const kept = urls.filter((u) => {
      const [address, query] = u.split("?", 2);
      const scheme = address!.split(":", 1)[0]!.toLowerCase();
      if (scheme === "turns" && query === undefined) return true;
      return (scheme === "turn" || scheme === "turns") && query !== undefined && query.split("&").includes("transport=tcp");
    });
    if (kept.length > 0) out.push({ ...server, urls: kept });
  }
  return out;
}

export interface RtcPeerOptions {
  // Only TCP relays, relay candidates only.
  relayTCP?: boolean;
  // Retries already spent by the peer this one replaces.
  retries?: number;
}

export interface RtcPeerHost {
  send(data: SignalData): void;
  servers(): RTCIceServer[];
  outgoing(): MediaStream | null;
  incoming(stream: MediaStream): void;
  linkChanged(state: LinkState): void;
  report(text: string): void;
  // Starts over with a fresh connection at `revision` in the given TCP-relay mode.
  replace?(revision: number, relayTCP: boolean, retries: number): void;
  connection?(config: RTCConfiguration): RTCPeerConnection;
  // The journal of this connection, when voice diagnostics are on.
  diagnostics?(pc: RTCPeerConnection): { close(): void } | null;
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
}

export class RtcPeer {
  readonly offerer: boolean;
  private readonly pc: RTCPeerConnection;
  private readonly journal: { close(): void } | null;
  private queue: Promise<void> = Promise.resolve();
  private pending: RTCIceCandidateInit[] = [];
  private offering = false;
  private closed = false;
  private retries: number;
  private timer: unknown = null;
  // The remote side sent a revision: it can follow a replacement.
  private remoteRevisions = false;
  readonly relayTCP: boolean;
  link: LinkState = "connecting";

  constructor(
    own: string,
    readonly remote: string,
    readonly revision: number,
    private readonly host: RtcPeerHost,
    options: RtcPeerOptions = {},
  ) {
    this.offerer = own < remote;
    this.relayTCP = options.relayTCP === true;
    this.retries = options.retries ?? 0;
    if (revision > 0) this.remoteRevisions = true;
    const config: RTCConfiguration = this.relayTCP
      ? { iceServers: tcpRelayServers(host.servers()), iceTransportPolicy: "relay" }
      : { iceServers: host.servers() };
    this.pc = host.connection ? host.connection(config) : new RTCPeerConnection(config);
    this.journal = host.diagnostics?.(this.pc) ?? null;
    const stream = host.outgoing();
    for (const track of stream?.getAudioTracks() ?? []) this.pc.addTrack(track, stream!);
    this.pc.ontrack = (e) => host.incoming(e.streams[0] ?? new MediaStream([e.track]));
    this.pc.onicecandidate = (e) => {
      if (e.candidate) this.run(async () => this.host.send({ candidate: e.candidate!.toJSON(), revision: this.revision }));
    };
    this.pc.onconnectionstatechange = () => this.stateChanged();
    this.watch();
    if (this.offerer) this.run(() => this.offer(false));
  }

  receive(data: { description?: RTCSessionDescriptionInit; candidate?: RTCIceCandidateInit; revision?: number }): void {
    if (typeof data.revision === "number") this.remoteRevisions = true;
    if (data.description) {
      const description = data.description;
      this.run(async () => {
        if (description.type === "answer") {
          if (!this.offering) return;
          await this.pc.setRemoteDescription(description);
          this.offering = false;
        } else {
          await this.pc.setRemoteDescription(description);
          await this.pc.setLocalDescription(await this.pc.createAnswer());
          this.host.send({ description: this.pc.localDescription!.toJSON(), revision: this.revision });
        }
        for (const c of this.pending.splice(0)) await this.pc.addIceCandidate(c);
      });
    } else if (data.candidate) {
      const candidate = data.candidate;
      this.run(async () => {
        if (this.pc.remoteDescription) await this.pc.addIceCandidate(candidate);
        else this.pending.push(candidate);
      });
    }
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.stopWatch();
    this.journal?.close();
    this.pc.close();
  }

  private async offer(restart: boolean): Promise<void> {
    const offer = await this.pc.createOffer(restart ? { iceRestart: true } : {});
    await this.pc.setLocalDescription(offer);
    this.offering = true;
    this.host.send({ description: this.pc.localDescription!.toJSON(), revision: this.revision, relayTCP: this.relayTCP });
  }

  private run(step: () => Promise<void>): void {
    this.queue = this.queue.then(async () => {
      if (this.closed) return;
      try {
        await step();
      } catch {
        if (!this.closed) this.host.report(kVoiceTexts.negotiation);
      }
    });
  }

  private stateChanged(): void {
    const state = this.pc.connectionState;
    if (state === "connected") {
      this.retries = 0;
      this.setLink("connected");
      this.stopWatch();
    } else if (state === "disconnected" || state === "failed") {
      if (this.link !== "timedOut") this.setLink(state);
      this.watch();
    }
  }

  private watch(): void {
    if (this.timer !== null) return;
    const set = this.host.setTimer ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
    this.timer = set(() => {
      this.timer = null;
      if (this.closed || this.pc.connectionState === "connected") return;
      if (this.retries >= kRetries) {
        this.setLink("timedOut");
        return;
      }
      this.retries++;
      if (this.offerer && this.host.replace && this.remoteRevisions && (this.relayTCP || tcpRelayServers(this.host.servers()).length > 0)) {
        this.host.replace(this.revision + 1, !this.relayTCP, this.retries);
        return;
      }
      if (this.offerer) this.run(() => this.offer(true));
      this.watch();
    }, kWatchMs);
  }

  private stopWatch(): void {
    if (this.timer === null) return;
    (this.host.clearTimer ?? ((h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>)))(this.timer);
    this.timer = null;
  }

  private setLink(state: LinkState): void {
    if (this.link === state) return;
    this.link = state;
    this.host.linkChanged(state);
  }
}
