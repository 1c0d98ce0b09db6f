import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MessageAcks, kAckTimeoutMs } from "../../../src/protocol/acks";
import { ForwardTags, PendingRequests } from "../../../src/protocol/requests";

function deferred() {
  let resolve!: () => void;
  let reject!: (text: string) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Records how a promise settled, so a test can check it did not settle yet.
function watch(p: Promise<unknown>) {
  const state: { status: string; value: unknown } = { status: "pending", value: undefined };
  p.then(
    (value) => Object.assign(state, { status: "resolved", value }),
    (value) => Object.assign(state, { status: "rejected", value }),
  );
  return state;
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("message acknowledgement", () => {
  type Step = "written" | "writeFailed" | "echo" | "error" | "emptyError" | "offline" | "timeout";
  it.each<{ steps: Step[]; status: string; value?: string }>([
    { steps: ["written", "echo"], status: "resolved" },
    { steps: ["echo", "written"], status: "resolved" },
    { steps: ["written"], status: "pending" },
    { steps: ["echo"], status: "pending" },
    { steps: ["written", "timeout"], status: "rejected", value: "Сервер не подтвердил отправку" },
    { steps: ["echo", "timeout"], status: "rejected", value: "Сервер не подтвердил отправку" },
    { steps: ["writeFailed"], status: "rejected", value: "Сервер недоступен" },
    { steps: ["written", "error"], status: "rejected", value: "Слишком длинное сообщение" },
    { steps: ["written", "emptyError"], status: "rejected", value: "Не удалось отправить сообщение" },
    { steps: ["written", "offline"], status: "rejected", value: "Нет соединения с сервером" },
    { steps: ["written", "echo", "timeout", "error"], status: "resolved" },
  ])("$steps → $status $value", async ({ steps, status, value }) => {
    const acks = new MessageAcks();
    const write = deferred();
    const result = watch(acks.track("t1", write.promise));
    for (const step of steps) {
      if (step === "written") write.resolve();
      if (step === "writeFailed") write.reject("Сервер недоступен");
      if (step === "echo") acks.confirm("t1");
      if (step === "error") acks.fail("t1", "Слишком длинное сообщение");
      if (step === "emptyError") acks.fail("t1", "");
      if (step === "offline") acks.failAll("Нет соединения с сервером");
      if (step === "timeout") await vi.advanceTimersByTimeAsync(kAckTimeoutMs);
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(result.status).toBe(status);
    if (value !== undefined) expect(result.value).toBe(value);
    expect(acks.isPending("t1")).toBe(status === "pending");
  });

  it("waits the full ten seconds before giving up", async () => {
    const acks = new MessageAcks();
    const result = watch(acks.track("t1", Promise.resolve()));
    await vi.advanceTimersByTimeAsync(kAckTimeoutMs - 1);
    expect(result.status).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(result.status).toBe("rejected");
  });

  it("confirms only the send with the echoed tag", async () => {
    const acks = new MessageAcks();
    const a = watch(acks.track("ta", Promise.resolve()));
    const b = watch(acks.track("tb", Promise.resolve()));
    expect(acks.confirm("tb")).toBe(true);
    expect(acks.confirm("unknown")).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect([a.status, b.status]).toEqual(["pending", "resolved"]);
    expect(acks.size).toBe(1);
  });

  it("lets a retry under the same tag finish the same send", async () => {
    const acks = new MessageAcks();
    const first = deferred();
    const a = watch(acks.track("t1", first.promise));
    const b = watch(acks.track("t1", Promise.resolve()));
    acks.confirm("t1");
    await vi.advanceTimersByTimeAsync(0);
    expect([a.status, b.status]).toEqual(["resolved", "resolved"]);
  });

  it("keeps a tag free for a retry after a failure", async () => {
    const acks = new MessageAcks();
    const first = watch(acks.track("t1", Promise.reject("Сервер недоступен")));
    await vi.advanceTimersByTimeAsync(0);
    const second = watch(acks.track("t1", Promise.resolve()));
    acks.confirm("t1");
    await vi.advanceTimersByTimeAsync(0);
    expect([first.status, second.status]).toEqual(["rejected", "resolved"]);
  });
});

describe("request and reply matching", () => {
  it.each([
    { name: "a reply without error", act: (r: PendingRequests) => r.reply("t1", ""), outcome: { ok: true, error: "" } },
    { name: "a reply with an error", act: (r: PendingRequests) => r.reply("t1", "Нет доступа"), outcome: { ok: false, error: "Нет доступа" } },
    { name: "going offline", act: (r: PendingRequests) => r.failAll("Нет соединения с сервером"), outcome: { ok: false, error: "Нет соединения с сервером" } },
  ])("resolves on $name", async ({ act, outcome }) => {
    const requests = new PendingRequests();
    const result = watch(requests.begin("t1", Promise.resolve()));
    act(requests);
    await vi.advanceTimersByTimeAsync(0);
    expect(result).toEqual({ status: "resolved", value: outcome });
  });

  it("fails after ten seconds without a reply and ignores the late reply", async () => {
    const requests = new PendingRequests();
    const result = watch(requests.begin("t1", Promise.resolve()));
    await vi.advanceTimersByTimeAsync(9_999);
    expect(result.status).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(result.value).toEqual({ ok: false, error: "Сервер не ответил" });
    expect(requests.reply("t1", "")).toBe(false);
  });

  it("resolves only the request with the reply's tag", async () => {
    const requests = new PendingRequests();
    const a = watch(requests.begin("ta", Promise.resolve()));
    const b = watch(requests.begin("tb", Promise.resolve()));
    expect(requests.reply("tb", "")).toBe(true);
    expect(requests.reply("tc", "")).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect([a.status, b.status]).toEqual(["pending", "resolved"]);
  });

  it("fails with the write's error when the command could not be sent", async () => {
    const requests = new PendingRequests();
    const result = watch(requests.begin("t1", Promise.reject("Сервер недоступен")));
    await vi.advanceTimersByTimeAsync(0);
    expect(result.value).toEqual({ ok: false, error: "Сервер недоступен" });
    expect(requests.isPending("t1")).toBe(false);
  });

  it("answers a retry under the same tag and the first try with one reply", async () => {
    const requests = new PendingRequests();
    const a = watch(requests.begin("t1", Promise.resolve()));
    const b = watch(requests.begin("t1", Promise.resolve()));
    requests.reply("t1", "");
    await vi.advanceTimersByTimeAsync(0);
    expect([a.value, b.value]).toEqual([
      { ok: true, error: "" },
      { ok: true, error: "" },
    ]);
  });

  it("reuses a forward's tag for the same target within one dialog", () => {
    let n = 0;
    const tags = new ForwardTags(() => `tag${++n}`);
    expect(tags.tagFor({ friend: "u1" })).toBe("tag1");
    expect(tags.tagFor({ room: "u1" })).toBe("tag2");
    expect(tags.tagFor({ friend: "u1" })).toBe("tag1");
    expect(new ForwardTags(() => "fresh").tagFor({ friend: "u1" })).toBe("fresh");
  });
});
