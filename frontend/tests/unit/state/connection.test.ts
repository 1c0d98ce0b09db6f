import { describe, expect, it } from "vitest";
import { ClientState } from "../../../src/state/client";
import { Connection, kNetwork, type ConnectionHost, type Timers } from "../../../src/state/connection";

// Timers the test runs by hand: each pending timer with its delay.
class ManualTimers implements Timers {
  pending: { fn: () => void; ms: number; id: number }[] = [];
  private next = 1;
  set(fn: () => void, ms: number): unknown {
    const id = this.next++;
    this.pending.push({ fn, ms, id });
    return id;
  }
  clear(handle: unknown): void {
    this.pending = this.pending.filter((t) => t.id !== handle);
  }
  // Runs the only pending timer and returns its delay.
  fire(): number {
    expect(this.pending).toHaveLength(1);
    const t = this.pending.shift()!;
    t.fn();
    return t.ms;
  }
}

async function flush(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

type Answer = (method: string, args: unknown[]) => unknown;

function makeHost(answer: Answer, methods = ["Connect", "LocalHistory"]) {
  const state = new ClientState({ get: () => undefined, set: () => undefined, remove: () => undefined });
  const calls: [string, unknown[]][] = [];
  const events: { event: Record<string, unknown> }[] = [];
  const notices: string[] = [];
  const refusals: string[] = [];
  const log: string[] = [];
  let n = 0;
  let current = "";
  const host: ConnectionHost = {
    call: async <T,>(method: string, ...args: unknown[]) => {
      calls.push([method, args]);
      await Promise.resolve();
      return answer(method, args) as T;
    },
    has: (m) => methods.includes(m),
    session: {
      begin: () => (current = `attempt-${++n}`),
      isCurrent: (id) => id !== "" && id === current,
      get id() {
        return current;
      },
      deliverLocal: (event) => {
        events.push({ event });
        if (event.type === "state") state.apply(event, true);
      },
    },
    state,
    setNetwork: (t) => log.push(t),
    attemptStarted: () => undefined,
    wentOffline: () => log.push("wentOffline"),
    refused: (kind) => refusals.push(kind),
    notice: (t) => notices.push(t),
    lastChat: () => "last-room",
  };
  return { host, state, calls, events, notices, refusals, log, current: () => current };
}

const refuse = (text: string) => {
  throw text;
};

describe("connection attempts", () => {
  it("waits 1, 2, 4, 8, 15, 15 s between failures, shows only the first, and restarts after a state", async () => {
    const timers = new ManualTimers();
    const h = makeHost((m) => (m === "Connect" ? refuse("Сервер недоступен") : refuse("нет истории")));
    const c = new Connection(h.host, timers);
    await c.attempt();
    await flush();
    const delays: number[] = [];
    for (let i = 0; i < 6; i++) {
      delays.push(timers.fire());
      await flush();
    }
    expect(delays).toEqual([1000, 2000, 4000, 8000, 15000, 15000]);
    expect(h.calls.filter(([m]) => m === "Connect")).toHaveLength(7);
    expect(h.notices).toEqual(["Сервер недоступен"]);
    expect(h.log.at(-1)).toBe(kNetwork.offline);
    c.connected();
    expect(timers.pending).toHaveLength(0);
    c.goOffline();
    expect(timers.fire()).toBe(1000);
  });

  it("passes the attempt id and the nickname to Connect", async () => {
    const h = makeHost(() => null);
    const c = new Connection(h.host, new ManualTimers());
    await c.attempt("Ник");
    expect(h.calls.map(([m, a]) => [m, a])).toEqual([["Connect", ["attempt-1", "Ник"]]]);
    await c.attempt();
    // Offline without a nickname: the local history is asked first.
    expect(h.calls.slice(1).map(([m, a]) => [m, a])).toEqual([
      ["LocalHistory", ["", "", ""]],
      ["Connect", ["attempt-2", ""]],
    ]);
  });

  it.each([
    { text: "Ошибка: Требуется PIN-код для аккаунта", kind: "pin" },
    { text: "Требуется повторный вход в Mervik", kind: "relogin" },
  ])("sends the user to sign in on $kind refusals without retrying", async ({ text, kind }) => {
    const timers = new ManualTimers();
    const h = makeHost((m) => (m === "Connect" ? refuse(text) : null));
    const c = new Connection(h.host, timers);
    await c.attempt();
    expect(h.refusals).toEqual([kind]);
    expect(h.notices).toEqual([]);
    expect(timers.pending).toHaveLength(0);
  });

  it("ignores the refusal of an attempt that a newer one replaced", async () => {
    const timers = new ManualTimers();
    let release!: () => void;
    const h = makeHost(() => null);
    h.host.call = async <T,>(method: string) => {
      if (method !== "Connect") return null as T;
      await new Promise<void>((r) => (release = r));
      throw "старая ошибка";
    };
    const c = new Connection(h.host, timers);
    const first = c.attempt();
    await flush();
    h.host.session.begin();
    release();
    await first;
    expect(h.notices).toEqual([]);
    expect(timers.pending).toHaveLength(0);
  });

  it("goes offline on an ended connection: drops presence and schedules the next attempt", async () => {
    const timers = new ManualTimers();
    const h = makeHost((m) => (m === "LocalHistory" ? refuse("нет") : null));
    const c = new Connection(h.host, timers);
    await c.attempt();
    h.state.apply({ subject: "u", friends: [{ id: "f", online: true }] }, false);
    c.connected();
    c.goOffline();
    expect(h.state.online.value).toBe(false);
    expect(h.state.friends.value[0]?.online).toBe(false);
    expect(h.log.slice(-2)).toEqual(["wentOffline", kNetwork.offline]);
    expect(timers.pending.map((t) => t.ms)).toEqual([1000]);
    c.stop();
    expect(timers.pending).toHaveLength(0);
  });
});

describe("local history", () => {
  const snapshotOf = (subject: string) => ({ type: "state", subject, localSession: "local-1", room: "", rooms: [{ id: "c1", name: "Канал" }] });

  it("shows the snapshot and the last chat's page while the server cannot be reached", async () => {
    const timers = new ManualTimers();
    const h = makeHost((m, args) => {
      if (m === "Connect") refuse("Сервер недоступен");
      if (args[0] === "") return snapshotOf("u1");
      return { type: "history", room: args[1], messages: [] };
    });
    const c = new Connection(h.host, timers);
    await c.attempt();
    await flush();
    expect(h.state.localSession.value).toBe("local-1");
    expect(h.state.channels.value.map((x) => x.id)).toEqual(["c1"]);
    expect(h.events.map((e) => e.event.type)).toEqual(["state", "history"]);
    expect(h.calls.find(([m, a]) => m === "LocalHistory" && a[0] === "local-1")?.[1]).toEqual(["local-1", "last-room", ""]);
    // While browsing the local history a failure is silent and only schedules the next attempt.
    expect(h.notices).toEqual([]);
    expect(h.log).toContain(kNetwork.local);
    expect(h.log).not.toContain("wentOffline");
    expect(timers.pending.map((t) => t.ms)).toEqual([1000]);
    timers.fire();
    await flush();
    expect(h.log.at(-1)).toBe(kNetwork.local);
  });

  it.each([
    { name: "another account's snapshot", answer: snapshotOf("u2"), subject: "u1", online: false },
    { name: "a snapshot without a local id", answer: { ...snapshotOf("u1"), localSession: "" }, subject: "u1", online: false },
    { name: "a snapshot that is no object", answer: ["state"], subject: "u1", online: false },
  ])("ignores $name", async ({ answer, subject }) => {
    const h = makeHost((m, args) => (m === "LocalHistory" && args[0] === "" ? answer : refuse("Сервер недоступен")));
    h.state.apply({ subject, rooms: [] }, true);
    const c = new Connection(h.host, new ManualTimers());
    await c.attempt();
    await flush();
    expect(h.state.localSession.value).toBe("");
    expect(h.events).toEqual([]);
  });

  it.each([
    { name: "a newer attempt began", meanwhile: (h: ReturnType<typeof makeHost>) => void h.host.session.begin() },
    { name: "the page went online", meanwhile: (h: ReturnType<typeof makeHost>) => void h.state.apply({ subject: "" }, false) },
  ])("ignores a snapshot that arrives after $name", async ({ meanwhile }) => {
    let release!: (v: unknown) => void;
    const h = makeHost(() => null);
    h.host.call = async <T,>(method: string) => {
      if (method === "LocalHistory") return (await new Promise<unknown>((r) => (release = r))) as T;
      return null as T;
    };
    const c = new Connection(h.host, new ManualTimers());
    const first = c.attempt();
    await flush();
    meanwhile(h);
    release(snapshotOf(""));
    await first;
    expect(h.events).toEqual([]);
  });
});
