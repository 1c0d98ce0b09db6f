import { describe, expect, it } from "vitest";
import { kStreamerModeKey, StreamerMode } from "../../../src/settings/streamer";
import { MemoryStore } from "./memory_store";

describe("streamer mode", () => {
  it.each([
    [undefined, false],
    [true, true],
    [false, false],
    ["true", false],
  ])("starts from stored %j", (stored, on) => {
    const store = new MemoryStore(stored === undefined ? {} : { [kStreamerModeKey]: stored });
    expect(new StreamerMode(store).on.value).toBe(on);
  });

  it("follows changes of other windows and ignores other keys", () => {
    const store = new MemoryStore();
    const applied: boolean[] = [];
    const mode = new StreamerMode(store, (on) => applied.push(on));
    store.external(kStreamerModeKey, true);
    expect(mode.on.value).toBe(true);
    store.external("mervik.notificationPrivacy", "show");
    expect(mode.on.value).toBe(true);
    store.external(kStreamerModeKey, undefined);
    expect(mode.on.value).toBe(false);
    expect(applied).toEqual([false, true, false]);
    mode.dispose();
    store.external(kStreamerModeKey, true);
    expect(mode.on.value).toBe(false);
  });

  it("stores its own change under the shared key", () => {
    const store = new MemoryStore();
    const mode = new StreamerMode(store);
    mode.set(true);
    expect(store.get(kStreamerModeKey)).toBe(true);
    expect(mode.on.value).toBe(true);
  });
});
