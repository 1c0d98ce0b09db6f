import { describe, expect, it } from "vitest";
import { CommandSender, kOfflineText, type Command } from "../../src/commands";
import { ManualBridge, flush } from "./manual_bridge";

function setup(hooks = {}) {
  const bridge = new ManualBridge();
  const state = { online: true, session: "a1" };
  const sender = new CommandSender(bridge, { online: () => state.online, session: () => state.session }, hooks);
  return { bridge, state, sender };
}

describe("CommandSender", () => {
  it("fails at once while offline", async () => {
    const { bridge, state, sender } = setup();
    state.online = false;
    await expect(sender.send({ type: "message", text: "x" })).rejects.toBe(kOfflineText);
    expect(bridge.calls).toEqual([]);
  });

  it("writes other commands at once as JSON text with the attempt id", async () => {
    const { bridge, sender } = setup();
    const a = sender.send({ type: "message", room: "r", text: "привет" });
    const b = sender.send({ type: "typing", room: "r" });
    expect(bridge.calls.map((c) => c.args)).toEqual([
      ["a1", JSON.stringify({ type: "message", room: "r", text: "привет" })],
      ["a1", JSON.stringify({ type: "typing", room: "r" })],
    ]);
    bridge.calls[1]!.reject("Сервер недоступен");
    bridge.calls[0]!.resolve(null);
    await expect(a).resolves.toBeUndefined();
    await expect(b).rejects.toBe("Сервер недоступен");
  });

  it("writes a hangup only after the voice before it settled", async () => {
    const { bridge, sender } = setup();
    const voice = sender.send({ type: "voice", room: "r" });
    const hangup = sender.send({ type: "hangup" });
    await flush();
    expect(bridge.sent()).toEqual([["a1", "voice"]]);
    bridge.calls[0]!.reject("занято");
    await expect(voice).rejects.toBe("занято");
    await flush();
    // A failed predecessor still lets the next one go.
    expect(bridge.sent()).toEqual([
      ["a1", "voice"],
      ["a1", "hangup"],
    ]);
    bridge.calls[1]!.resolve();
    await expect(hangup).resolves.toBeUndefined();
  });

  it.each([
    { name: "a reconnect", change: (s: ReturnType<typeof setup>) => (s.state.session = "a2") },
    { name: "going offline", change: (s: ReturnType<typeof setup>) => (s.state.online = false) },
    { name: "a reset of the chain", change: (s: ReturnType<typeof setup>) => s.sender.reset() },
  ])("does not write a queued voice command after $name", async ({ change }) => {
    const s = setup();
    const first = s.sender.send({ type: "voice", room: "r" });
    const queued = s.sender.send({ type: "voice", room: "r", muted: true });
    await flush();
    change(s);
    s.bridge.calls[0]!.resolve();
    await first;
    await expect(queued).resolves.toBeUndefined();
    expect(s.bridge.sent()).toEqual([["a1", "voice"]]);
  });

  it("starts a fresh chain after a reset", async () => {
    const { bridge, state, sender } = setup();
    void sender.send({ type: "voice" });
    await flush();
    sender.reset();
    state.session = "a2";
    void sender.send({ type: "hangup" });
    await flush();
    // The new attempt's command does not wait for the old one.
    expect(bridge.sent()).toEqual([
      ["a1", "voice"],
      ["a2", "hangup"],
    ]);
  });

  it.each([
    { name: "confirmed with the other device's voice id", answer: { replaceVoice: "v9" }, sent: true, restarting: false },
    { name: "declined", answer: null, sent: false, restarting: false },
    { name: "confirmed during an update restart", answer: {}, sent: false, restarting: true },
  ])("asks before a call while on air elsewhere: $name", async ({ answer, sent, restarting }) => {
    const asked: Command[] = [];
    const { bridge, sender } = setup({
      confirmTransfer: async (c: Command) => {
        asked.push(c);
        return answer ? { ...c, ...answer } : null;
      },
      restarting: () => restarting,
    });
    const sending = sender.send({ type: "call", room: "r" });
    await flush();
    for (const call of bridge.calls) call.resolve();
    await sending;
    expect(asked).toEqual([{ type: "call", room: "r" }]);
    expect(bridge.calls.map((c) => c.args[1])).toEqual(sent ? [JSON.stringify({ type: "call", room: "r", ...answer })] : []);
  });

  it("drops the call when the attempt changed while the user was asked", async () => {
    let confirm!: (c: Command) => void;
    const s = setup({ confirmTransfer: (c: Command) => new Promise<Command>((r) => (confirm = () => r(c))) });
    const sending = s.sender.send({ type: "acceptCall", room: "r" });
    await flush();
    s.state.session = "a2";
    confirm({ type: "acceptCall" });
    await sending;
    expect(s.bridge.calls).toEqual([]);
  });
});
