import { describe, expect, it } from "vitest";
import { effectiveMuted, localMuted, stateCommand, takenOver, type MuteFacts } from "../../../src/voice/mute";

const open: MuteFacts = { hasMicrophone: true, manualMute: false, recordingSample: false, mode: "open", pressed: false, bindingPaused: false, restricted: false };

describe("mute state", () => {
  it.each([
    [{}, false],
    [{ hasMicrophone: false }, true],
    [{ manualMute: true }, true],
    [{ recordingSample: true }, true],
    [{ mode: "hold" }, true],
    [{ mode: "hold", pressed: true }, false],
    [{ mode: "hold", pressed: true, bindingPaused: true }, true],
  ] as const)("%j → locally muted %s", (facts, want) => {
    expect(localMuted({ ...open, ...facts })).toBe(want);
  });

  it("adds a moderator's restriction only to the effective state", () => {
    const f = { ...open, restricted: true };
    expect([localMuted(f), effectiveMuted(f)]).toEqual([false, true]);
  });

  it("keeps the other device's mute and deafen when taking its air over", () => {
    expect(takenOver({ muted: true, deaf: true }, "open")).toEqual({ manualMute: true, deaf: true });
    expect(takenOver({ muted: true, deaf: false }, "hold")).toEqual({ manualMute: false, deaf: false });
    expect(takenOver({ muted: true, deaf: false, manualMute: true }, "hold")).toEqual({ manualMute: true, deaf: false });
  });
});

describe("voice state commands", () => {
  const air = { room: "r1", own: "v1", experimental: true, facts: open, deaf: false };
  it("announces mute and deafen with the own voice id", () => {
    expect(stateCommand({ ...air, facts: { ...open, manualMute: true }, deaf: true })).toEqual({
      type: "voice",
      room: "r1",
      enabled: true,
      experimental: true,
      voiceMuteSupported: true,
      muted: true,
      manualMute: true,
      deaf: true,
      from: "v1",
    });
  });

  it("reports push to talk without the key as muted but not manually", () => {
    const c = stateCommand({ ...air, facts: { ...open, mode: "hold" } });
    expect([c.muted, c.manualMute]).toEqual([true, false]);
  });

  it("carries the taken-over voice and the invitation on the first command only when given", () => {
    const first = stateCommand({ ...air, own: "" }, { replaceVoice: "v0", inviteId: "i9" });
    expect([first.from, first.replaceVoice, first.inviteId]).toEqual(["", "v0", "i9"]);
    expect("replaceVoice" in stateCommand(air)).toBe(false);
  });
});
