// The calls as the page sees them, one server "state" after another. A call the server newly
// lists as the account's current call is joined at once; a call that ends, or whose air moves to
// another device of the account (accepted or taken over there), stops the session here — without
// a "hangup" in the second case, since the call goes on elsewhere.

import type { Command } from "../commands";
import * as cmd from "../protocol/commands";
import type { CurrentCall, IncomingCall, RemoteVoice } from "../protocol/records";

export interface CallSnapshot {
  incoming: readonly IncomingCall[];
  call: CurrentCall | null;
  remoteVoice: RemoteVoice | null;
}

export type CallPhase =
  | { kind: "idle" }
  | { kind: "waiting"; id: string }
  | { kind: "active"; id: string }
  | { kind: "elsewhere"; id: string };

export type CallEffect = { kind: "join"; id: string } | { kind: "stop"; id: string; reason: "ended" | "transferred" };

export interface CallView {
  phase: CallPhase;
  ringing: boolean;
}

export const kIdle: CallView = { phase: { kind: "idle" }, ringing: false };

export function callPhase(s: CallSnapshot): CallPhase {
  if (s.remoteVoice && s.remoteVoice.room !== "" && (s.call === null || s.call.id === s.remoteVoice.room)) {
    return s.call ? { kind: "elsewhere", id: s.call.id } : { kind: "idle" };
  }
  if (!s.call) return { kind: "idle" };
  return s.call.waiting ? { kind: "waiting", id: s.call.id } : { kind: "active", id: s.call.id };
}

const here = (p: CallPhase): string => (p.kind === "waiting" || p.kind === "active" ? p.id : "");

// The next view and what the voice session must do about it.
export function callStep(prev: CallView, next: CallSnapshot): { view: CallView; effects: CallEffect[] } {
  const phase = callPhase(next);
  const was = here(prev.phase);
  const now = here(phase);
  const effects: CallEffect[] = [];
  if (was !== "" && was !== now) {
    const movedAway = phase.kind === "elsewhere" && phase.id === was;
    effects.push({ kind: "stop", id: was, reason: movedAway ? "transferred" : "ended" });
  }
  if (now !== "" && now !== was) effects.push({ kind: "join", id: now });
  return { view: { phase, ringing: next.incoming.length > 0 }, effects };
}

export const answerCall = (call: IncomingCall, accept: boolean): Command =>
  accept ? cmd.acceptCall(call.id, call.inviteId) : cmd.declineCall(call.id, call.inviteId);

// Why a new call cannot be placed now, or "" when it can: while on air (or joining) here or on
// another device the user must leave first.
export function callBlocked(f: { onAir: boolean; joining: boolean; elsewhere: boolean }): string {
  return f.onAir || f.joining || f.elsewhere ? "Чтобы позвонить, сначала выйдите из эфира." : "";
}
