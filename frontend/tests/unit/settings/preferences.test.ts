import { describe, expect, it } from "vitest";
import {
  defaultPreferences,
  guestName,
  kPreferencesMigratedKey,
  loadPreferences,
  readPreferences,
} from "../../../src/settings/preferences";
import { MemoryStore } from "./memory_store";

const fixed = () => 0.5; // 0x8000

describe("preference defaults", () => {
  const d = defaultPreferences(fixed);
  it.each([
    ["name", "Гость 8000"],
    ["input", ""],
    ["output", ""],
    ["volume", 85],
    ["noise", true],
    ["sensitivity", 100],
    ["noiseFloor", -36],
    ["talkMode", "open"],
    ["talkKey", { vk: 119, code: "F8", label: "F8" }],
    ["notifications", true],
    ["minimizeToTray", false],
    ["showSidebarLogo", true],
    ["showChannelAvatars", true],
    ["compactVoiceCard", false],
    ["voiceCardPosition", "with-direct-chats"],
    ["emojiPickerHeight", "medium"],
    ["experimentalVoice", false],
  ])("%s", (key, value) => {
    expect((d as unknown as Record<string, unknown>)[key]).toEqual(value);
  });

  it("has no autostart until one is applied", () => {
    expect("autostart" in d).toBe(false);
  });

  it.each([
    [0, "Гость 0000"],
    [0.99999, "Гость FFFF"],
    [0x0abc / 0x10000, "Гость 0ABC"],
  ])("guest name from %s is %s", (r, name) => {
    expect(guestName(() => r)).toBe(name);
  });
});

describe("reading stored preferences", () => {
  const defaults = defaultPreferences(fixed);
  it.each<[string, Record<string, unknown>, Partial<Record<string, unknown>>]>([
    ["older voice card position", { voiceCardPosition: "dynamic" }, { voiceCardPosition: "with-direct-chats" }],
    ["known voice card position", { voiceCardPosition: "participants" }, { voiceCardPosition: "participants" }],
    ["unknown picker height", { emojiPickerHeight: "huge" }, { emojiPickerHeight: "medium" }],
    ["large picker", { emojiPickerHeight: "large" }, { emojiPickerHeight: "large" }],
    ["volume above range", { volume: 101 }, { volume: 85 }],
    ["volume at edge", { volume: 0 }, { volume: 0 }],
    ["sensitivity in range", { sensitivity: 200 }, { sensitivity: 200 }],
    ["gate below range", { noiseFloor: -61 }, { noiseFloor: -36 }],
    ["mistyped flag", { notifications: "no" }, { notifications: true }],
    ["talk mode hold", { talkMode: "hold" }, { talkMode: "hold" }],
    ["bad talk mode", { talkMode: "push" }, { talkMode: "open" }],
    ["broken talk key", { talkKey: { vk: "x" } }, { talkKey: { vk: 119, code: "F8", label: "F8" } }],
    ["empty name", { name: "  " }, { name: "Гость 8000" }],
    ["kept name", { name: "Оля" }, { name: "Оля" }],
    ["autostart", { autostart: { enabled: true, inTray: false } }, { autostart: { enabled: true, inTray: false } }],
  ])("%s", (_label, stored, expected) => {
    expect(readPreferences(stored, defaults)).toMatchObject(expected);
  });

  it("drops a malformed autostart", () => {
    expect("autostart" in readPreferences({ autostart: { enabled: 1 } }, defaults)).toBe(false);
  });

  it.each([null, 3, "text", [1, 2]])("reads %j as the defaults", (stored) => {
    expect(readPreferences(stored, defaults)).toEqual(defaults);
  });
});

describe("loading and migration", () => {
  it("stores back a copy that needed defaults", () => {
    const store = new MemoryStore({ "mervik.preferences.a": { voiceCardPosition: "dynamic", emojiPickerHeight: "x", name: "Оля" } });
    const prefs = loadPreferences(store, "a", fixed);
    expect(prefs.voiceCardPosition).toBe("with-direct-chats");
    expect(store.get("mervik.preferences.a")).toEqual(prefs);
  });

  it("does not write a copy that is already clean", () => {
    const clean = defaultPreferences(fixed);
    const store = new MemoryStore({ "mervik.preferences.a": clean });
    loadPreferences(store, "a", fixed);
    expect(store.writes).toEqual([]);
  });

  it.each([
    ["mervik.preferences", { "mervik.preferences": { volume: 40 }, "palem.preferences": { volume: 10 } }, 40],
    ["palem.preferences", { "palem.preferences": { volume: 10 } }, 10],
  ])("takes over %s once", (_key, initial, volume) => {
    const store = new MemoryStore(initial);
    expect(loadPreferences(store, "a", fixed).volume).toBe(volume);
    expect(store.get(kPreferencesMigratedKey)).toBe(true);
    expect(store.get<{ volume: number }>("mervik.preferences.a")!.volume).toBe(volume);
    // a second account after the migration starts from the defaults
    expect(loadPreferences(store, "b", fixed).volume).toBe(85);
  });

  it("never takes over older copies for an account that has its own", () => {
    const store = new MemoryStore({ "mervik.preferences.a": { volume: 5 }, "mervik.preferences": { volume: 40 } });
    expect(loadPreferences(store, "a", fixed).volume).toBe(5);
  });

  it("keeps working with the defaults when storage fails", () => {
    const store = new MemoryStore();
    store.failWrites = true;
    expect(loadPreferences(store, "a", fixed)).toEqual(defaultPreferences(fixed));
  });
});
