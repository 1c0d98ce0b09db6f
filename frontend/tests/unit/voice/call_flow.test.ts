import { describe, expect, it } from "vitest";
import type { CurrentCall, IncomingCall, RemoteVoice } from "../../../src/protocol/records";
import { answerCall, callBlocked, callStep, kIdle, type CallSnapshot, type CallView } from "../../../src/voice/call_flow";

const incoming: IncomingCall = { id: "c1", inviteId: "i1", name: "Аня", caller: "Аня", friendId: "f1", participants: undefined, invitees: [] };
const call = (waiting = false): CurrentCall => ({ id: "c1", name: "Аня", waiting, invitees: [] });
const remote = (room: string): RemoteVoice => ({ id: "v-other", room, callName: "Аня", muted: false, deaf: false, voiceMutedUntil: "", canDisconnect: true });
const snap = (s: Partial<CallSnapshot>): CallSnapshot => ({ incoming: [], call: null, remoteVoice: null, ...s });

function run(steps: CallSnapshot[]) {
  let view: CallView = kIdle;
  return steps.map((s) => {
    const r = callStep(view, s);
    view = r.view;
    return { phase: view.phase.kind, ringing: view.ringing, effects: r.effects };
  });
}

describe("call flow", () => {
  it("rings, joins the accepted call once, and stops when it ends", () => {
    expect(run([snap({ incoming: [incoming] }), snap({ call: call() }), snap({ call: call() }), snap({})])).toEqual([
      { phase: "idle", ringing: true, effects: [] },
      { phase: "active", ringing: false, effects: [{ kind: "join", id: "c1" }] },
      { phase: "active", ringing: false, effects: [] },
      { phase: "idle", ringing: false, effects: [{ kind: "stop", id: "c1", reason: "ended" }] },
    ]);
  });

  it("joins an outgoing call while it is still ringing the other side", () => {
    expect(run([snap({ call: call(true) }), snap({ call: call(false) })])).toEqual([
      { phase: "waiting", ringing: false, effects: [{ kind: "join", id: "c1" }] },
      { phase: "active", ringing: false, effects: [] },
    ]);
  });

  it("stops without ending the call when its air moves to another device", () => {
    const steps = run([snap({ call: call() }), snap({ call: call(), remoteVoice: remote("c1") })]);
    expect(steps[1]).toEqual({ phase: "elsewhere", ringing: false, effects: [{ kind: "stop", id: "c1", reason: "transferred" }] });
  });

  it("does not join a call accepted on another device, and stays quiet after a decline", () => {
    expect(run([snap({ incoming: [incoming] }), snap({ call: call(), remoteVoice: remote("c1") }), snap({})])).toEqual([
      { phase: "idle", ringing: true, effects: [] },
      { phase: "elsewhere", ringing: false, effects: [] },
      { phase: "idle", ringing: false, effects: [] },
    ]);
    expect(run([snap({ incoming: [incoming] }), snap({})]).flatMap((s) => s.effects)).toEqual([]);
  });

  it("switches from one call to the next", () => {
    const next: CurrentCall = { ...call(), id: "c2" };
    expect(run([snap({ call: call() }), snap({ call: next })])[1]!.effects).toEqual([
      { kind: "stop", id: "c1", reason: "ended" },
      { kind: "join", id: "c2" },
    ]);
  });

  it("answers with the invitation's ids", () => {
    expect(answerCall(incoming, true)).toEqual({ type: "acceptCall", room: "c1", inviteId: "i1" });
    expect(answerCall({ ...incoming, inviteId: "" }, false)).toEqual({ type: "declineCall", room: "c1", inviteId: "" });
  });

  it("refuses a new call while on air anywhere", () => {
    const f = { onAir: false, joining: false, elsewhere: false };
    expect(callBlocked(f)).toBe("");
    for (const k of ["onAir", "joining", "elsewhere"] as const) expect(callBlocked({ ...f, [k]: true })).not.toBe("");
  });
});
