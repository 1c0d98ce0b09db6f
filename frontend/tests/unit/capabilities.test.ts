import { describe, expect, it } from "vitest";
import { available, kFeatures, probe, supports, type Feature } from "../../src/capabilities";
import { LatestRequest } from "../../src/latest";

describe("capability probing", () => {
  it.each([
    { feature: "server", methods: ["Connect"], flags: [], on: true },
    { feature: "server", methods: ["Accounts"], flags: [], on: false },
    { feature: "autostart", methods: ["GetAutostart"], flags: [], on: false },
    { feature: "autostart", methods: ["GetAutostart", "SetAutostart"], flags: [], on: true },
    { feature: "voiceMessages", methods: ["SendVoiceAttachment"], flags: [], on: false },
    { feature: "voiceMessages", methods: ["SendVoiceAttachment"], flags: ["voiceAttachments"], on: true },
    { feature: "voiceMessages", methods: [], flags: ["voiceAttachments"], on: false },
    { feature: "stickerPacks", methods: ["StickerPacks", "EditStickerPack"], flags: ["stickerPacks"], on: false },
    { feature: "stickerPacks", methods: ["StickerPacks", "EditStickerPack", "AddStickerToPack"], flags: ["stickerPacks"], on: true },
    { feature: "steam", methods: ["LocalSteamSupported", "LocalSteam"], flags: [], on: false },
    { feature: "desktop", methods: ["ConfigureDesktop"], flags: [], on: true },
    { feature: "accountPin", methods: ["SetAccountPIN"], flags: [], on: true },
    { feature: "accountPin", methods: ["SwitchAccount"], flags: [], on: false },
    { feature: "updateCheck", methods: ["UpdateVersion"], flags: [], on: false },
  ] as { feature: Feature; methods: string[]; flags: string[]; on: boolean }[])(
    "$feature with $methods and flags $flags: $on",
    ({ feature, methods, flags, on }) => {
      expect(supports(feature, new Set(methods), new Set(flags))).toBe(on);
    },
  );

  it("turns everything off without methods and on with every method and flag", () => {
    const all = new Set(Object.values(kFeatures).flatMap((f) => [...f.methods]));
    const flags = new Set(Object.values(kFeatures).flatMap((f) => ("flag" in f ? [f.flag] : [])));
    expect(Object.values(probe(new Set())).some(Boolean)).toBe(false);
    expect(Object.values(probe(all, flags)).every(Boolean)).toBe(true);
    const withoutFlags = probe(all);
    expect(withoutFlags.attachmentModes).toBe(false);
    expect(withoutFlags.files).toBe(true);
  });
});

describe("features asked for through a method probe", () => {
  it("answer as the method list does, and ask only for the methods the feature names", () => {
    const methods = new Set(["Connect", "SetAccountPIN", "SendImageAttachment", "UpdateVersion"]);
    const flags = new Set(["attachmentModes"]);
    for (const feature of Object.keys(kFeatures) as Feature[]) {
      const asked: string[] = [];
      const on = available(feature, (m) => (asked.push(m), methods.has(m)), flags);
      expect(on).toBe(supports(feature, methods, flags));
      for (const m of asked) expect(kFeatures[feature].methods).toContain(m);
    }
    expect(available("attachmentModes", (m) => methods.has(m))).toBe(false);
  });
});

describe("LatestRequest", () => {
  it("accepts only the newest request's answer", () => {
    const latest = new LatestRequest();
    const first = latest.begin();
    const second = latest.begin();
    expect(latest.isCurrent(first)).toBe(false);
    expect(latest.isCurrent(second)).toBe(true);
    latest.invalidate();
    expect(latest.isCurrent(second)).toBe(false);
    expect(latest.isCurrent(latest.begin())).toBe(true);
  });
});
