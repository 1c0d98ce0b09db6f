import { describe, expect, it } from "vitest";
import { defaultPreferences } from "../../../src/settings/preferences";
import {
  kAccountChanged,
  planIsEmpty,
  planSave,
  runSave,
  SaveFailure,
  type SaveOwners,
  type SettingsSnapshot,
} from "../../../src/settings/save_plan";

function kept(): SettingsSnapshot {
  return {
    prefs: defaultPreferences(() => 0),
    privacy: { rejectFriendRequests: false, friendRequestRetry: "immediate", hideLastSeen: false, hidePlatform: false, keepMessagesUnread: false },
    about: "о себе",
    avatar: "",
    autostart: { enabled: false, inTray: false },
    voice: { enabled: false, sample: "" },
  };
}

function edit(change: (s: SettingsSnapshot) => void): SettingsSnapshot {
  const s = kept();
  change(s);
  return s;
}

describe("compare and save", () => {
  it("sends nothing when nothing changed", () => {
    expect(planIsEmpty(planSave(kept(), kept()))).toBe(true);
  });

  it.each<[string, (s: SettingsSnapshot) => void, Record<string, unknown>]>([
    ["avatar", (s) => (s.avatar = "QUJD"), { avatar: "QUJD" }],
    ["description", (s) => (s.about = "новое"), { about: "новое" }],
    ["friend requests", (s) => (s.privacy.rejectFriendRequests = true), { friendRequests: { enabled: true, retry: "immediate" } }],
    ["retry policy alone", (s) => (s.privacy.friendRequestRetry = "never"), { friendRequests: { enabled: false, retry: "never" } }],
    ["last seen", (s) => (s.privacy.hideLastSeen = true), { lastSeen: true }],
    ["platform", (s) => (s.privacy.hidePlatform = true), { platform: true }],
    ["read receipts", (s) => (s.privacy.keepMessagesUnread = true), { read: true }],
    ["name", (s) => (s.prefs.name = "Оля"), { name: "Оля", prefs: expect.objectContaining({ name: "Оля" }) }],
    [
      "notifications",
      (s) => (s.prefs.notifications = false),
      { desktop: { notifications: false, minimizeToTray: false }, prefs: expect.objectContaining({ notifications: false }) },
    ],
    [
      "tray",
      (s) => (s.prefs.minimizeToTray = true),
      { desktop: { notifications: true, minimizeToTray: true }, prefs: expect.objectContaining({ minimizeToTray: true }) },
    ],
    ["a page-only choice", (s) => (s.prefs.showSidebarLogo = false), { prefs: expect.objectContaining({ showSidebarLogo: false }) }],
    [
      "a voice device",
      (s) => (s.prefs.input = "mic-2"),
      { voice: { prefs: expect.objectContaining({ input: "mic-2" }) }, prefs: expect.objectContaining({ input: "mic-2" }) },
    ],
    ["the voice profile", (s) => (s.voice = { enabled: true, sample: "QUJD" }), { voice: { prefs: expect.any(Object), profile: { enabled: true, sample: "QUJD" } } }],
    [
      "autostart",
      (s) => (s.autostart = { enabled: true, inTray: true }),
      { autostart: { enabled: true, inTray: true }, prefs: expect.objectContaining({ autostart: { enabled: true, inTray: true } }) },
    ],
  ])("%s goes only to its owner", (_label, change, expected) => {
    expect(planSave(kept(), edit(change))).toEqual(expected);
  });

  it("never sends a privacy value the server does not have", () => {
    const base = edit((s) => (s.privacy.hideLastSeen = null));
    expect(planSave(base, edit((s) => (s.privacy.hideLastSeen = null)))).toEqual({});
  });
});

function recorder(failing = "", accountChangesAfter = Infinity) {
  const calls: unknown[][] = [];
  let steps = 0;
  const rec =
    (name: string) =>
    async (...args: unknown[]) => {
      steps++;
      calls.push([name, ...args]);
      if (name === failing) throw name + " failed";
    };
  const owners: SaveOwners = {
    profile: rec("profile"),
    friendRequestPrivacy: rec("friendRequestPrivacy"),
    lastSeenPrivacy: rec("lastSeenPrivacy"),
    platformPrivacy: rec("platformPrivacy"),
    readPrivacy: rec("readPrivacy"),
    name: (n) => void calls.push(["name", n]),
    configureDesktop: rec("configureDesktop"),
    voice: rec("voice"),
    storePreferences: (p) => void calls.push(["storePreferences", p.name]),
    setAutostart: rec("setAutostart"),
    sameAccount: () => steps < accountChangesAfter,
  };
  return { calls, owners };
}

const everything = () =>
  planSave(
    kept(),
    edit((s) => {
      s.avatar = "QUJD";
      s.about = "новое";
      s.privacy.rejectFriendRequests = true;
      s.privacy.hideLastSeen = true;
      s.privacy.hidePlatform = true;
      s.privacy.keepMessagesUnread = true;
      s.prefs.name = "Оля";
      s.prefs.notifications = false;
      s.autostart = { enabled: true, inTray: false };
    }),
  );

describe("running a save", () => {
  it("takes the steps in order", async () => {
    const { calls, owners } = recorder();
    await runSave(everything(), owners);
    expect(calls.map((c) => c[0])).toEqual([
      "profile",
      "profile",
      "friendRequestPrivacy",
      "lastSeenPrivacy",
      "platformPrivacy",
      "readPrivacy",
      "name",
      "configureDesktop",
      "storePreferences",
      "setAutostart",
    ]);
    expect(calls[0]).toEqual(["profile", "setAvatar", "QUJD"]);
    expect(calls[1]).toEqual(["profile", "setAbout", "новое"]);
  });

  it.each([
    ["lastSeenPrivacy", 4, false],
    ["configureDesktop", 8, false],
    ["setAutostart", 10, true],
  ])("stops at a failed %s and keeps what was saved", async (failing, taken, autostart) => {
    const { calls, owners } = recorder(failing);
    const err = await runSave(everything(), owners).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(SaveFailure);
    expect((err as SaveFailure).message).toBe(failing + " failed");
    expect((err as SaveFailure).autostart).toBe(autostart);
    expect(calls.length).toBe(taken);
  });

  it("applies the voice devices after the desktop and before the preferences; a failure puts the desktop back", async () => {
    const plan = planSave(
      kept(),
      edit((s) => {
        s.prefs.notifications = false;
        s.prefs.volume = 40;
      }),
    );
    const { calls, owners } = recorder();
    await runSave(plan, owners);
    expect(calls.map((c) => c[0])).toEqual(["configureDesktop", "voice", "storePreferences"]);
    const failing = recorder("voice");
    const err = await runSave(plan, failing.owners).catch((e: unknown) => e);
    expect((err as SaveFailure).message).toBe("voice failed");
    expect(failing.calls.map((c) => c.slice(0, 3))).toEqual([
      ["configureDesktop", false, false],
      ["voice", expect.objectContaining({ volume: 40 }), undefined],
      ["configureDesktop", true, false],
    ]);
  });

  it("stops when the account changes between steps", async () => {
    const { calls, owners } = recorder("", 2);
    const err = await runSave(everything(), owners).catch((e: unknown) => e);
    expect((err as SaveFailure).message).toBe(kAccountChanged);
    expect(calls.length).toBe(2);
  });
});
