import { describe, expect, it, vi } from "vitest";
import { Bridge, bridgeUrl, kBridgeLostText, openBridge, type SocketLike } from "../../src/bridge";

function wired() {
  const sent: { id: number; method: string; args: unknown[] }[] = [];
  const bridge = new Bridge((text) => sent.push(JSON.parse(text)));
  return { bridge, sent };
}

describe("Bridge calls", () => {
  it.each([
    { answer: { result: { ok: 1 } }, resolves: { ok: 1 } },
    { answer: { result: null }, resolves: null },
    { answer: {}, resolves: null },
    { answer: { result: [1, "a"] }, resolves: [1, "a"] },
    { answer: { error: "Требуется PIN-код" }, rejects: "Требуется PIN-код" },
    { answer: { error: "" }, rejects: "" },
    { answer: { error: 42 }, rejects: "42" },
  ])("answer $answer", async ({ answer, resolves, rejects }) => {
    const { bridge, sent } = wired();
    const promise = bridge.call("Connect", "id-1", "");
    expect(sent).toEqual([{ id: 1, method: "Connect", args: ["id-1", ""] }]);
    bridge.receive(JSON.stringify({ id: 1, ...answer }));
    if (rejects !== undefined) await expect(promise).rejects.toBe(rejects);
    else await expect(promise).resolves.toEqual(resolves);
  });

  it("matches answers by id whatever their order", async () => {
    const { bridge, sent } = wired();
    const first = bridge.call("A");
    const second = bridge.call("B", 1);
    expect(sent.map((m) => m.id)).toEqual([1, 2]);
    bridge.receive(JSON.stringify({ id: 2, result: "b" }));
    bridge.receive(JSON.stringify({ id: 1, error: "a failed" }));
    await expect(second).resolves.toBe("b");
    await expect(first).rejects.toBe("a failed");
  });

  it("ignores malformed messages and answers nobody waits for", async () => {
    const { bridge } = wired();
    const promise = bridge.call("A");
    for (const text of ["", "{", "null", "[1]", '"x"', '{"id":"1","result":2}', '{"id":7,"result":2}', '{"event":5}']) {
      expect(() => bridge.receive(text)).not.toThrow();
    }
    bridge.receive(JSON.stringify({ id: 1, result: "done" }));
    await expect(promise).resolves.toBe("done");
  });

  it("rejects pending and later calls once closed", async () => {
    const { bridge, sent } = wired();
    const pending = bridge.call("A");
    bridge.close();
    await expect(pending).rejects.toBe(kBridgeLostText);
    await expect(bridge.call("B")).rejects.toBe(kBridgeLostText);
    expect(sent.map((m) => m.method)).toEqual(["A"]);
  });

  it("rejects arguments JSON cannot carry without sending", async () => {
    const { bridge, sent } = wired();
    await expect(bridge.call("A", 10n)).rejects.toMatch(/BigInt/);
    expect(sent).toEqual([]);
  });
});

describe("Bridge events and methods", () => {
  it("takes the method list for probing", async () => {
    const { bridge } = wired();
    expect(bridge.has("Connect")).toBe(false);
    bridge.receive(JSON.stringify({ event: "methods", args: [["Accounts", "Connect", 5]] }));
    await expect(bridge.ready).resolves.toEqual(new Set(["Accounts", "Connect"]));
    expect(bridge.has("Connect")).toBe(true);
    expect(bridge.has("ConfigureDesktop")).toBe(false);
  });

  it("is ready with no methods when closed before the list", async () => {
    const { bridge } = wired();
    bridge.close();
    await expect(bridge.ready).resolves.toEqual(new Set());
  });

  it("delivers events by name to each subscriber until it unsubscribes", () => {
    const { bridge } = wired();
    const got: string[] = [];
    const off = bridge.on("mervik-talk-key", (gen, down) => got.push(`a:${gen}:${down}`));
    bridge.on("mervik-talk-key", (gen) => got.push(`b:${gen}`));
    bridge.on("other", () => got.push("other"));
    bridge.receive(JSON.stringify({ event: "mervik-talk-key", args: [1, true] }));
    off();
    bridge.receive(JSON.stringify({ event: "mervik-talk-key", args: [2, false] }));
    bridge.receive(JSON.stringify({ event: "unknown", args: [] }));
    expect(got).toEqual(["a:1:true", "b:1", "b:2"]);
  });

  it("keeps delivering when one listener throws", () => {
    const { bridge } = wired();
    const spy = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const got: unknown[] = [];
    bridge.on("e", () => {
      throw new Error("broken");
    });
    bridge.on("e", (x) => got.push(x));
    bridge.receive(JSON.stringify({ event: "e", args: ["x"] }));
    expect(got).toEqual(["x"]);
    spy.mockRestore();
  });
});

describe("bridgeUrl", () => {
  it.each([
    { protocol: "http:", host: "127.0.0.1:4000", url: "ws://127.0.0.1:4000/bridge" },
    { protocol: "https:", host: "example.test", url: "wss://example.test/bridge" },
    { protocol: "file:", host: "", url: null },
    { protocol: "about:", host: "", url: null },
  ])("$protocol", ({ protocol, host, url }) => {
    expect(bridgeUrl({ protocol, host })).toBe(url);
  });
});

// A socket whose side of the conversation the test plays.
class ScriptedSocket implements SocketLike {
  private readonly handlers = new Map<string, ((event: { data: unknown }) => void)[]>();
  sent: string[] = [];
  closed = false;
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.closed = true;
  }
  addEventListener(type: string, fn: (event: { data: unknown }) => void) {
    this.handlers.set(type, [...(this.handlers.get(type) ?? []), fn]);
  }
  fire(type: string, data?: unknown) {
    for (const fn of this.handlers.get(type) ?? []) fn({ data });
  }
}

describe("openBridge", () => {
  it("resolves with the bridge once the method list arrived", async () => {
    const socket = new ScriptedSocket();
    const opened = openBridge("ws://x/bridge", 1000, () => socket);
    socket.fire("open");
    socket.fire("message", JSON.stringify({ event: "methods", args: [["Accounts"]] }));
    const bridge = await opened;
    expect(bridge?.has("Accounts")).toBe(true);
    const call = bridge!.call("Accounts");
    expect(JSON.parse(socket.sent[0]!)).toEqual({ id: 1, method: "Accounts", args: [] });
    socket.fire("message", JSON.stringify({ id: 1, result: [] }));
    await expect(call).resolves.toEqual([]);
    socket.fire("close");
    await expect(bridge!.call("Accounts")).rejects.toBe(kBridgeLostText);
  });

  it.each([
    { name: "refused", script: (s: ScriptedSocket) => (s.fire("error"), s.fire("close")) },
    { name: "closed before the list", script: (s: ScriptedSocket) => (s.fire("open"), s.fire("close")) },
  ])("gives null when $name", async ({ script }) => {
    const socket = new ScriptedSocket();
    const opened = openBridge("ws://x/bridge", 1000, () => socket);
    script(socket);
    await expect(opened).resolves.toBeNull();
  });

  it("gives null and closes the socket when nothing answers in time", async () => {
    vi.useFakeTimers();
    try {
      const socket = new ScriptedSocket();
      const opened = openBridge("ws://x/bridge", 500, () => socket);
      socket.fire("open");
      await vi.advanceTimersByTimeAsync(499);
      expect(socket.closed).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      await expect(opened).resolves.toBeNull();
      expect(socket.closed).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it("gives null when the socket cannot be made", async () => {
    await expect(
      openBridge("ws://x/bridge", 1000, () => {
        throw new Error("blocked");
      }),
    ).resolves.toBeNull();
  });
});
