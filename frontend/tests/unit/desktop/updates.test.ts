import { afterEach, describe, expect, it, vi } from "vitest";
import { compareVersions, railAction, UpdateControls } from "../../../src/desktop/updates";
import { ManualBridge, flush } from "../manual_bridge";

const kAll = ["UpdateVersion", "UpdateState", "CheckForUpdate", "RestartForUpdate", "ApplyUpdate"];

function setup(methods = kAll, intervalMs?: number) {
  const bridge = new ManualBridge(new Set(methods));
  const notices: unknown[] = [];
  let busy = false;
  const updates = new UpdateControls(
    { has: (m) => bridge.has(m), call: (m, ...a) => bridge.call(m, ...a), notice: (e) => notices.push(e), busy: () => busy },
    intervalMs,
  );
  const pending = (method: string) => bridge.calls.filter((c) => c.method === method);
  const last = (method: string) => pending(method).at(-1)!;
  return { bridge, updates, notices, pending, last, setBusy: (b: boolean) => (busy = b) };
}

// Starts with version 1.2.0 and an empty update state; the first check stays open.
async function started(t: ReturnType<typeof setup>) {
  const run = t.updates.start();
  await flush();
  t.last("UpdateVersion").resolve("1.2.0");
  await flush();
  t.last("UpdateState").resolve({ ready: "", restart: "" });
  await run;
  await flush();
}

afterEach(() => {
  vi.useRealTimers();
});

describe("version order and rail actions", () => {
  it.each([
    ["1.2.0", "1.2.0", 0],
    ["1.10.0", "1.9.9", 1],
    ["1.2", "1.2.1", -1],
    ["2.0.0", "10.0.0", -1],
    ["1.2.0-3", "1.2.0-12", -1],
  ] as const)("%s vs %s", (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
  });

  it.each([
    { s: { ready: "1.3", restarting: true, queued: true, checking: true }, want: "restarting" },
    { s: { ready: "1.3", restarting: false, queued: true, checking: true }, want: "afterAir" },
    { s: { ready: "1.3", restarting: false, queued: false, checking: true }, want: "restart" },
    { s: { ready: "", restarting: false, queued: false, checking: true }, want: "loading" },
    { s: { ready: "", restarting: false, queued: false, checking: false }, want: "retry" },
    { s: { ready: "", restarting: false, queued: false, checking: true, packaged: "1.3" }, want: "packaged" },
    { s: { ready: "1.3", restarting: false, queued: false, checking: false, packaged: "1.4" }, want: "restart" },
  ])("$want", ({ s, want }) => {
    expect(railAction(s)).toBe(want);
  });
});

describe("the update controls", () => {
  it("stay off without a version", async () => {
    for (const version of [null, ""]) {
      const t = setup(version === null ? ["CheckForUpdate"] : kAll);
      const run = t.updates.start();
      await flush();
      if (version !== null) t.last("UpdateVersion").resolve(version);
      await run;
      expect(t.bridge.calls.map((c) => c.method)).toEqual(version === null ? [] : ["UpdateVersion"]);
      expect(t.updates.railText.value).toBe("");
      t.updates.dispose();
    }
  });

  it("read the state, check now and every five minutes", async () => {
    vi.useFakeTimers();
    const t = setup(kAll, 300000);
    await started(t);
    expect(t.updates.version.value).toBe("1.2.0");
    expect(t.bridge.calls.map((c) => c.method)).toEqual(["UpdateVersion", "UpdateState", "CheckForUpdate"]);
    t.last("CheckForUpdate").resolve("");
    await flush();
    expect(t.updates.railText.value).toBe("");
    vi.advanceTimersByTime(299999);
    expect(t.pending("CheckForUpdate")).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(t.pending("CheckForUpdate")).toHaveLength(2);
    t.updates.dispose();
    vi.advanceTimersByTime(600000);
    expect(t.pending("CheckForUpdate")).toHaveLength(2);
  });

  it("show the downloading version, then restart or retry", async () => {
    const t = setup();
    await started(t);
    t.updates.announce("1.3.0");
    expect(t.updates.railText.value).toBe("1.3.0 · Загружается…");
    t.last("CheckForUpdate").reject("сеть недоступна");
    await flush();
    expect(t.updates.railText.value).toBe("1.3.0 · Повторить загрузку");
    // Outside a check nothing is announced.
    t.updates.announce("1.4.0");
    expect(t.updates.available.value).toBe("1.3.0");
    t.updates.press();
    expect(t.pending("CheckForUpdate")).toHaveLength(2);
    expect(t.updates.railText.value).toBe("1.3.0 · Загружается…");
    t.last("CheckForUpdate").resolve("1.3.0");
    await flush();
    expect(t.updates.railText.value).toBe("1.3.0 · Перезапустить");
    expect(t.updates.status.value).toBe("Версия 1.3.0 установится при выходе или перезапуске.");
    t.updates.press();
    await flush();
    expect(t.updates.railText.value).toBe("1.3.0 · Перезапуск…");
    t.last("RestartForUpdate").resolve();
    await flush();
    expect(t.pending("UpdateState")).toHaveLength(2);
    t.last("UpdateState").resolve({ ready: "1.3.0", restart: "queued" });
    await flush();
    expect(t.updates.railText.value).toBe("1.3.0 · После эфира");
    expect(t.pending("ApplyUpdate")).toHaveLength(1);
  });

  it("take only newer ready versions from state events", async () => {
    const t = setup();
    await started(t);
    t.updates.applyState({ ready: "1.4.0", restart: "" });
    t.updates.applyState({ ready: "1.3.9", restart: "" });
    t.updates.applyState("garbage");
    expect(t.updates.ready.value).toBe("1.4.0");
    expect(t.updates.available.value).toBe("1.4.0");
    expect(t.updates.status.value).toBe("Версия 1.4.0 установится при выходе или перезапуске.");
    expect(t.updates.queued.value).toBe(false);
  });

  it("apply a queued restart only when nothing is on air, and report a failure once", async () => {
    const t = setup();
    await started(t);
    t.setBusy(true);
    expect(t.updates.restartTitle()).toBe("Это окно перезапустится после эфира");
    t.updates.applyState({ ready: "1.3.0", restart: "queued" });
    expect(t.pending("ApplyUpdate")).toHaveLength(0);
    // Queued behind the air is not yet a restart in progress: calls still go out.
    expect(t.updates.restartInProgress()).toBe(false);
    t.setBusy(false);
    expect(t.updates.restartTitle()).toBe("Перезапустить окна вне эфира. Остальные перезапустятся после эфира.");
    t.updates.applyIfIdle();
    expect(t.pending("ApplyUpdate")).toHaveLength(1);
    expect(t.updates.restartInProgress()).toBe(true);
    t.last("ApplyUpdate").reject("Не удалось установить обновление");
    await flush();
    expect(t.updates.restartInProgress()).toBe(false);
    t.updates.applyIfIdle();
    t.updates.applyState({ ready: "1.3.0", restart: "queued" });
    expect(t.pending("ApplyUpdate")).toHaveLength(1);
    expect(t.notices).toEqual(["Не удалось установить обновление"]);
  });

  it("show a restart failure as a notice", async () => {
    const t = setup();
    await started(t);
    t.updates.applyState({ ready: "1.3.0", restart: "" });
    const run = t.updates.restart();
    await flush();
    t.last("RestartForUpdate").reject("Перезапуск недоступен");
    await run;
    expect(t.notices).toEqual(["Перезапуск недоступен"]);
    expect(t.updates.restarting.value).toBe(false);
    expect(t.updates.railText.value).toBe("1.3.0 · Перезапустить");
  });

  it.each([
    { answer: (c: { resolve(v?: unknown): void }) => c.resolve("1.5.0"), want: "Версия 1.5.0 установится при выходе или перезапуске." },
    { answer: (c: { resolve(v?: unknown): void }) => c.resolve(""), want: "Установлена последняя версия." },
    { answer: (c: { reject(t: string): void }) => c.reject("Сервер обновлений недоступен"), want: "Сервер обновлений недоступен" },
  ])("tell the result of a manual check: $want", async ({ answer, want }) => {
    const t = setup();
    await started(t);
    t.last("CheckForUpdate").resolve("");
    await flush();
    const run = t.updates.checkManually();
    expect(t.updates.manual.value).toBe("Проверяем обновления…");
    await flush();
    answer(t.last("CheckForUpdate") as never);
    await run;
    expect(t.updates.manual.value).toBe(want);
  });

  it("tell that the package manager installs a release the check announced", async () => {
    const t = setup();
    await started(t);
    t.updates.announce("1.3.0");
    t.last("CheckForUpdate").resolve("");
    await flush();
    // Announced but not downloaded: the state says why.
    expect(t.pending("UpdateState")).toHaveLength(2);
    t.last("UpdateState").resolve({ ready: "", restart: "", packaged: "1.3.0" });
    await flush();
    expect(t.updates.railText.value).toBe("1.3.0 · Через менеджер пакетов");
    expect(t.updates.status.value).toBe("Доступна версия 1.3.0. Mervik обновляется через менеджер пакетов.");
    t.updates.press();
    expect(t.notices).toEqual(["Доступна версия 1.3.0. Mervik обновляется через менеджер пакетов."]);
    expect(t.pending("CheckForUpdate")).toHaveLength(1);
    expect(t.pending("RestartForUpdate")).toHaveLength(0);

    const run = t.updates.checkManually();
    await flush();
    t.last("CheckForUpdate").resolve("");
    await run;
    expect(t.updates.manual.value).toBe("Доступна версия 1.3.0. Mervik обновляется через менеджер пакетов.");
    // Known already: no further state read.
    expect(t.pending("UpdateState")).toHaveLength(2);
  });

  it("take the packaged release from the start-up state", async () => {
    const t = setup();
    const run = t.updates.start();
    await flush();
    t.last("UpdateVersion").resolve("1.2.0");
    await flush();
    t.last("UpdateState").resolve({ ready: "", restart: "", packaged: "1.4.0" });
    await run;
    expect(t.updates.railText.value).toBe("1.4.0 · Через менеджер пакетов");
    t.updates.applyState({ ready: "", restart: "", packaged: "1.3.0" });
    expect(t.updates.packaged.value).toBe("1.4.0");
    t.updates.dispose();
  });
});
