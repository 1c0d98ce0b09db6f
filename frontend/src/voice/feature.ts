// The voice feature as the page uses it: it routes the server's voice events into the session,
// follows the calls from one "state" to the next (joining a new call, stopping when it ends or
// moves to another device), keeps the session's roster in step and ends the session with the
// connection.

import { effect } from "@preact/signals";
import type { Command } from "../commands";
import type { ProtocolHandlers } from "../protocol/events";
import type { StateSnapshot } from "../protocol/state";
import type { ClientState } from "../state/client";
import { callBlocked, callStep, kIdle, type CallView } from "./call_flow";
import type { AudioEngine } from "./engine";
import type { VoiceHost } from "./host";
import { Voice } from "./session";
import { SpeakingIndicator, type SpeakingWorker } from "./speaking_indicator";
import { TalkKey, type TalkKeyHost } from "./talk_key";
import { kVoiceTexts } from "./texts";

export interface VoicePageHost extends VoiceHost {
  readonly state: ClientState;
  subscribe(handlers: ProtocolHandlers): (() => void) | null;
  // Asks before taking over the account's air on another device; null when declined.
  confirmTransfer(command: Command, destination: string): Promise<Command | null>;
  // Where the push-to-talk key is watched; absent: push to talk is not offered.
  talkKey?: TalkKeyHost;
}

export class VoiceFeature {
  readonly voice: Voice;
  readonly speaking: SpeakingIndicator;
  private view: CallView = kIdle;
  private unsubscribe: (() => void) | null = null;
  private readonly stopSpeaking: () => void;
  private readonly talkKey: TalkKey | null;
  private readonly stopTalkKey: () => void;

  constructor(
    private readonly host: VoicePageHost,
    makeEngine: () => AudioEngine,
    makeWorker: (() => SpeakingWorker) | null = null,
  ) {
    this.voice = new Voice(host, makeEngine);
    this.speaking = new SpeakingIndicator(
      {
        meters: () => this.voice.meters(),
        hidden: () => typeof document !== "undefined" && document.hidden,
        notice: (text) => host.notice(text),
        every: (fn, ms) => setInterval(fn, ms),
        cancel: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
      },
      makeWorker ?? (() => { throw new Error("no worker"); }),
    );
    this.talkKey = host.talkKey ? new TalkKey(host.talkKey, (down) => this.voice.setPressed(down)) : null;
    // The key is bound only during push-to-talk air with a working microphone, and not while
    // the settings are open; the first state went out before (joining is over by then).
    this.stopTalkKey = effect(() => {
      const v = this.voice;
      const wanted = v.onAir.value && v.hasMicrophone.value && v.mode.value === "hold" && !v.bindingPaused.value;
      this.talkKey?.set(wanted ? v.talkBinding.value : null);
    });
    this.stopSpeaking = effect(() => {
      if (!makeWorker) return;
      if (this.voice.onAir.value) this.speaking.start();
      else this.speaking.stop();
    });
  }

  attach(): void {
    this.unsubscribe?.();
    this.unsubscribe = this.host.subscribe({
      signal: (e, local) => {
        if (!local) this.voice.receive(e as { from: string; to: string; data: Record<string, unknown> });
      },
      ice: (e, local) => {
        if (!local) this.voice.ice(e.servers as Record<string, unknown>[]);
      },
      voiceFrame: (e, local) => {
        if (!local) this.voice.direct(e);
      },
      voiceRoute: (e, local) => {
        if (!local) this.voice.direct(e);
      },
    });
  }

  // Each live "state", after the client state took it.
  stateApplied(s: StateSnapshot): void {
    const step = callStep(this.view, { incoming: s.incoming, call: s.call, remoteVoice: s.remoteVoice });
    this.view = step.view;
    for (const effect of step.effects) {
      if (effect.kind === "stop" && this.voice.room.peek() === effect.id) this.voice.stop();
      if (effect.kind === "join") void this.voice.start(effect.id, { call: true });
    }
    const room = this.voice.room.peek();
    if (room === "") return;
    // Air in a channel or room ends when the room is gone, and on servers that keep the open
    // chat and the voice room together, when the account moved to another room.
    if (!this.isCall(room) && (s.flags.chatRoom === null ? s.room !== room : !roomExists(s, room))) {
      this.voice.stop();
      return;
    }
    this.voice.sync(s.self, s.members);
  }

  private isCall(room: string): boolean {
    return this.view.phase.kind !== "idle" && "id" in this.view.phase && this.view.phase.id === room;
  }

  // "Войти в эфир" in the open room or channel.
  // `name` names the air in the take-over question.
  async join(room: string, allowed: boolean, name = ""): Promise<void> {
    if (!allowed) {
      this.host.notice(kVoiceTexts.noPermission);
      return;
    }
    const remote = this.host.state.remoteVoice.peek();
    let replaceVoice: string | undefined;
    if (remote) {
      const answer = await this.host.confirmTransfer({ type: "voice", room }, name);
      if (!answer) return;
      replaceVoice = typeof answer.replaceVoice === "string" ? answer.replaceVoice : undefined;
    }
    await this.voice.start(room, replaceVoice ? { replaceVoice, takeOver: remote! } : {});
  }

  leave(): void {
    this.voice.leave();
  }

  // A call may be placed: "" when it may, else the reason. Air on another device is not a
  // reason here: the send path asks whether to take it over instead.
  callBlocked(): string {
    return callBlocked({ onAir: this.voice.onAir.peek(), joining: this.voice.joining.peek(), elsewhere: false });
  }

  // The connection went offline, the account signed out or the page ends.
  end(): void {
    this.view = kIdle;
    this.voice.stop();
  }

  dispose(): void {
    this.stopTalkKey();
    this.talkKey?.dispose();
    this.stopSpeaking();
    this.speaking.stop();
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.end();
  }
}

function roomExists(s: StateSnapshot, room: string): boolean {
  return s.rooms.some((c) => c.id === room || c.rooms.some((r) => r.id === room));
}
