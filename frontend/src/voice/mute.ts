// The microphone's open/closed state and the "voice" command that announces it. The server hears
// the user's own choice ("manualMute") apart from the effective state ("muted"), so another device
// taking over the air can keep what the user chose.

import type { Command } from "../commands";
import * as cmd from "../protocol/commands";

export interface MuteFacts {
  hasMicrophone: boolean;
  manualMute: boolean;
  recordingSample: boolean;
  mode: "open" | "hold";
  pressed: boolean;
  bindingPaused: boolean;
  // A moderator's restriction is in force.
  restricted: boolean;
}

// Closed locally: no microphone, muted by the user, a voice sample being recorded, or push to
// talk without the key held.
export function localMuted(f: MuteFacts): boolean {
  return (
    !f.hasMicrophone || f.manualMute || f.recordingSample || (f.mode === "hold" && (!f.pressed || f.bindingPaused))
  );
}

export function effectiveMuted(f: MuteFacts): boolean {
  return localMuted(f) || f.restricted;
}

// The mute and deafen kept when air moves here from another device.
export function takenOver(remote: { muted: boolean; deaf: boolean; manualMute?: boolean }, mode: "open" | "hold"): { manualMute: boolean; deaf: boolean } {
  return { manualMute: remote.manualMute === true || (remote.muted && mode !== "hold"), deaf: remote.deaf };
}

export interface AirState {
  room: string;
  own: string;
  experimental: boolean;
  facts: MuteFacts;
  deaf: boolean;
}

export function stateCommand(air: AirState, extra: { replaceVoice?: string; inviteId?: string } = {}): Command {
  return cmd.voice({
    room: air.room,
    experimental: air.experimental,
    muted: effectiveMuted(air.facts),
    manualMute: air.facts.manualMute,
    deaf: air.deaf,
    from: air.own,
    ...(extra.replaceVoice ? { replaceVoice: extra.replaceVoice } : {}),
    ...(extra.inviteId ? { inviteId: extra.inviteId } : {}),
  });
}
