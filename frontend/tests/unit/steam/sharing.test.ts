import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { kSteamSampleMs, kSteamTexts, SteamSharing } from "../../../src/steam/sharing";

// A bridge whose calls the test answers one by one.
interface Call {
  method: string;
  args: unknown[];
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

function setup(methods: readonly string[] = ["LocalSteamSupported", "SetLocalSteamAudience", "LocalSteam"]) {
  const calls: Call[] = [];
  const sharing = new SteamSharing({
    call: <T>(method: string, ...args: unknown[]) =>
      new Promise<T>((resolve, reject) => calls.push({ method, args, resolve: resolve as (v: unknown) => void, reject })),
    has: (m) => methods.includes(m),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
  });
  const pending = (method: string) => calls.filter((c) => c.method === method);
  // Answers the oldest open call of `method`.
  const answer = async (method: string, value: unknown) => {
    const i = calls.findIndex((c) => c.method === method);
    expect(i).toBeGreaterThanOrEqual(0);
    const [call] = calls.splice(i, 1);
    call!.resolve(value);
    await flush();
    return call!;
  };
  const refuse = async (method: string, error: unknown) => {
    const i = calls.findIndex((c) => c.method === method);
    const [call] = calls.splice(i, 1);
    call!.reject(error);
    await flush();
  };
  return { sharing, calls, pending, answer, refuse };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

async function started() {
  const t = setup();
  void t.sharing.start();
  await t.answer("LocalSteamSupported", true);
  return t;
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("game sharing", () => {
  it("stays hidden and silent unless the backend detects games", async () => {
    for (const [methods, answer] of [
      [["LocalSteamSupported", "LocalSteam"], undefined],
      [undefined, false],
      [undefined, "yes"],
    ] as const) {
      const t = setup(methods);
      void t.sharing.start();
      if (answer !== undefined) await t.answer("LocalSteamSupported", answer);
      t.sharing.sync("a1", "friends");
      vi.advanceTimersByTime(3 * kSteamSampleMs);
      await flush();
      expect(t.sharing.supported.value).toBe(false);
      expect(t.pending("LocalSteam")).toHaveLength(0);
    }
  });

  it("samples every 8 seconds while connected with a sharing audience, one at a time", async () => {
    const t = await started();
    // Not connected, then connected without a known audience, then with nobody: no sample.
    vi.advanceTimersByTime(kSteamSampleMs);
    t.sharing.sync("a1", null);
    t.sharing.sync("a1", "nobody");
    vi.advanceTimersByTime(kSteamSampleMs);
    await flush();
    expect(t.pending("LocalSteam")).toHaveLength(0);

    t.sharing.sync("a1", "friends");
    expect(t.pending("LocalSteam").map((c) => c.args)).toEqual([["a1", true]]);
    // A sample still running: the next tick waits.
    vi.advanceTimersByTime(kSteamSampleMs);
    expect(t.pending("LocalSteam")).toHaveLength(1);
    await t.answer("LocalSteam", "Dota 2");
    expect(t.sharing.status.value).toBe(kSteamTexts.playing + "Dota 2");
    vi.advanceTimersByTime(kSteamSampleMs);
    await t.answer("LocalSteam", "");
    expect(t.sharing.status.value).toBe(kSteamTexts.noGame);
    await flush();
    expect(t.pending("LocalSteam")).toHaveLength(0);
    t.sharing.dispose();
    vi.advanceTimersByTime(3 * kSteamSampleMs);
    expect(t.pending("LocalSteam")).toHaveLength(0);
  });

  it("a new connection forgets the audience and drops the old one's answers", async () => {
    const t = await started();
    t.sharing.sync("a1", "everyone");
    t.sharing.sync("a2", null);
    expect(t.sharing.audience.value).toBe(null);
    expect(t.sharing.disabled.value).toBe(true);
    await t.answer("LocalSteam", "Old game");
    expect(t.sharing.status.value).toBe("");
    t.sharing.sync("", "friends");
    expect(t.sharing.connection.value).toBe("");
    expect(t.sharing.audience.value).toBe(null);
  });

  it("choosing an audience: disabled while pending, then known, then a sample", async () => {
    const t = await started();
    t.sharing.sync("a1", "nobody");
    void t.sharing.choose("friends");
    expect(t.sharing.disabled.value).toBe(true);
    void t.sharing.choose("everyone");  // ignored while pending
    expect(t.pending("SetLocalSteamAudience").map((c) => c.args)).toEqual([["a1", "friends"]]);
    await t.answer("SetLocalSteamAudience", null);
    expect(t.sharing.audience.value).toBe("friends");
    expect(t.sharing.disabled.value).toBe(false);
    expect(t.pending("LocalSteam")).toHaveLength(1);
    await t.answer("LocalSteam", "Dota 2");

    // Nobody: no more samples afterwards.
    void t.sharing.choose("nobody");
    await t.answer("SetLocalSteamAudience", null);
    vi.advanceTimersByTime(2 * kSteamSampleMs);
    expect(t.pending("LocalSteam")).toHaveLength(0);

    // A refused change shows the backend's text and keeps the known audience.
    void t.sharing.choose("everyone");
    await t.refuse("SetLocalSteamAudience", "Нет соединения с файловым буфером");
    expect(t.sharing.status.value).toBe("Нет соединения с файловым буфером");
    expect(t.sharing.audience.value).toBe("nobody");
    expect(t.sharing.pending.value).toBe(false);
  });

  it("a failed sample shows the backend's text", async () => {
    const t = await started();
    t.sharing.sync("a1", "friends");
    await t.refuse("LocalSteam", new Error("Не удалось прочитать статус игры Steam"));
    expect(t.sharing.status.value).toBe("Не удалось прочитать статус игры Steam");
  });
});
