import { describe, expect, it } from "vitest";
import { NotificationChain } from "../../src/notifications";
import { ManualBridge, flush } from "./manual_bridge";

const kNotice = { title: "Алиса", body: "привет", backgroundOnly: true };

function setup(methods = ["NotifyActivity", "DismissCallNotifications"]) {
  const bridge = new ManualBridge(new Set(methods));
  return { bridge, chain: new NotificationChain(bridge) };
}

describe("NotificationChain", () => {
  it("sends notifications one after another in order", async () => {
    const { bridge, chain } = setup();
    const first = chain.notifyChat(kNotice, '["acc","r1"]');
    const second = chain.notifyCall({ ...kNotice, body: "звонит" }, '["a1","c1",""]');
    await flush();
    expect(bridge.calls.map((c) => c.args)).toEqual([["Алиса", "привет", true, '["acc","r1"]', ""]]);
    bridge.calls[0]!.reject("no desktop");
    await expect(first).rejects.toBe("no desktop");
    await flush();
    expect(bridge.calls.map((c) => c.args)).toHaveLength(2);
    expect(bridge.calls[1]!.args).toEqual(["Алиса", "звонит", true, "", '["a1","c1",""]']);
    bridge.calls[1]!.resolve();
    await second;
  });

  it("skips a call notification whose call stopped ringing before its turn", async () => {
    const { bridge, chain } = setup();
    void chain.notifyChat(kNotice, '["acc","r1"]');
    void chain.notifyCall(kNotice, "k1");
    void chain.notifyCall(kNotice, "k2");
    expect(chain.wasNotified("k1")).toBe(true);
    void chain.dismissExcept(new Set(["k2"]));
    expect(chain.wasNotified("k1")).toBe(false);
    await flush();
    bridge.calls[0]!.resolve();
    await flush();
    // k1 was skipped: next is k2, then the dismissal of k1.
    expect(bridge.calls.map((c) => [c.method, c.args.at(-1)])).toEqual([
      ["NotifyActivity", ""],
      ["NotifyActivity", "k2"],
    ]);
    bridge.calls[1]!.resolve();
    await flush();
    expect(bridge.calls.at(-1)!.method).toBe("DismissCallNotifications");
    expect(bridge.calls.at(-1)!.args).toEqual([["k1"]]);
  });

  it.each([
    { name: "was notified", key: "k1", taken: true },
    { name: "was never notified", key: "k9", taken: false },
  ])("answers a call response once when it $name", ({ key, taken }) => {
    const { chain } = setup();
    void chain.notifyCall(kNotice, "k1");
    expect(chain.take(key)).toBe(taken);
    expect(chain.take(key)).toBe(false);
  });

  it("keeps going when dismissing fails and sends nothing without the methods", async () => {
    const { bridge, chain } = setup();
    void chain.notifyCall(kNotice, "k1");
    await flush();
    bridge.calls[0]!.resolve();
    await flush();
    const dismissed = chain.dismissExcept(new Set());
    await flush();
    bridge.calls.at(-1)!.reject("failed");
    await expect(dismissed).resolves.toBeUndefined();
    expect(await chain.dismissExcept(new Set())).toBeUndefined();

    const bare = setup([]);
    expect(bare.chain.available).toBe(false);
    await bare.chain.notifyChat(kNotice, "x");
    expect(bare.bridge.calls).toEqual([]);
  });
});
