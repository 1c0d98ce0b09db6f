// One WebRTC participant. The side with the smaller voice id offers; every step of one peer runs
// in order through a queue, and a local candidate leaves only after the local description of the
// same revision. A connection that does not come up within 15 s is retried twice (an ICE restart
// from the offering side) before the peer counts as failed.

import type { SignalData } from "../protocol/commands";
import type { LinkState } from "./texts";
import { kVoiceTexts } from "./texts";

export const kWatchMs = 15_000;
const kRetries = 2;

export interface RtcPeerHost {
  send(data: SignalData): void;
  servers(): RTCIceServer[];
  outgoing(): MediaStream | null;
  incoming(stream: MediaStream): void;
  linkChanged(state: LinkState): void;
  report(text: string): void;
  connection?(config: RTCConfiguration): RTCPeerConnection;
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
}

export class RtcPeer {
  readonly offerer: boolean;
  private readonly pc: RTCPeerConnection;
  private queue: Promise<void> = Promise.resolve();
  private pending: RTCIceCandidateInit[] = [];
  private offering = false;
  private closed = false;
  private retries = 0;
  private timer: unknown = null;
  link: LinkState = "connecting";

  constructor(
    own: string,
    readonly remote: string,
    readonly revision: number,
    private readonly host: RtcPeerHost,
  ) {
    this.offerer = own < remote;
    const config: RTCConfiguration = { iceServers: host.servers() };
    this.pc = host.connection ? host.connection(config) : new RTCPeerConnection(config);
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

  receive(data: { description?: RTCSessionDescriptionInit; candidate?: RTCIceCandidateInit }): void {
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
    this.pc.close();
  }

  private async offer(restart: boolean): Promise<void> {
    const offer = await this.pc.createOffer(restart ? { iceRestart: true } : {});
    await this.pc.setLocalDescription(offer);
    this.offering = true;
    this.host.send({ description: this.pc.localDescription!.toJSON(), revision: this.revision });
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
