import { describe, expect, it, vi } from "vitest";
import { SendQueue, type SendJob, type SendJobKind } from "../../../src/conversation/send_queue";

// A job that records its start and its skip, and finishes when the test says so.
function job(log: string[], name: string, kind: SendJobKind = "text", fail = false) {
  let finish!: () => void;
  const done = new Promise<void>((resolve) => (finish = resolve));
  const j: SendJob = {
    kind,
    run: async () => {
      log.push(`run ${name}`);
      await done;
      if (fail) throw new Error(`${name} broke`);
    },
    skip: (reason) => log.push(`skip ${name}: ${reason}`),
  };
  return { job: j, finish };
}

async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

describe("the send queue", () => {
  it("starts each job only after the one before settled, including one that threw", async () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const log: string[] = [];
    const queue = new SendQueue(() => "");
    const a = job(log, "a", "text", true);
    const b = job(log, "b", "forward");
    const c = job(log, "c", "attachment");
    queue.add(a.job);
    queue.add(b.job);
    queue.add(c.job);
    await flush();
    expect(log).toEqual(["run a"]);
    expect(queue.waiting).toBe(2);
    a.finish();
    await flush();
    expect(log).toEqual(["run a", "run b"]);
    b.finish();
    await flush();
    c.finish();
    await flush();
    expect(log).toEqual(["run a", "run b", "run c"]);
    expect(queue.busy).toBe(false);
    expect(quiet).toHaveBeenCalledTimes(1);
    quiet.mockRestore();
  });

  it("skips a job the check refuses when its turn comes, with the check's reason", async () => {
    const log: string[] = [];
    let refuse = "";
    const queue = new SendQueue((j) => (j.kind === "sticker" ? refuse : ""));
    const a = job(log, "a");
    const s = job(log, "s", "sticker");
    const t = job(log, "t");
    queue.add(a.job);
    queue.add(s.job);
    queue.add(t.job);
    // The check is asked at the job's turn, not when it was added.
    refuse = "Отправка в этот чат недоступна";
    a.finish();
    await flush();
    expect(log).toEqual(["run a", "skip s: Отправка в этот чат недоступна", "run t"]);
  });

  it("clear skips every waiting job and later jobs still run after the running one", async () => {
    const log: string[] = [];
    const queue = new SendQueue(() => "");
    const a = job(log, "a");
    const b = job(log, "b");
    const c = job(log, "c");
    queue.add(a.job);
    queue.add(b.job);
    queue.clear("Вы вышли из аккаунта");
    queue.add(c.job);
    await flush();
    expect(log).toEqual(["run a", "skip b: Вы вышли из аккаунта"]);
    a.finish();
    await flush();
    expect(log).toEqual(["run a", "skip b: Вы вышли из аккаунта", "run c"]);
  });
});
