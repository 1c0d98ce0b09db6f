import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ActivitySender, FriendActivity, type ActivityTarget } from "../../../src/conversation/activity";
import type { Command } from "../../../src/commands";

interface Harness {
  sender: ActivitySender;
  // Every written command as "chat:activity" in the order the writes started.
  written: string[];
  target: { value: ActivityTarget | null };
  session: { value: string };
  // Writes that have not finished yet; resolve them in any order.
  open: (() => void)[];
}

function harness(opts: { slow?: boolean } = {}): Harness {
  const h: Harness = {
    written: [],
    target: { value: { chat: "dm-1", session: "a1" } },
    session: { value: "a1" },
    open: [],
    sender: undefined as unknown as ActivitySender,
  };
  h.sender = new ActivitySender({
    target: () => h.target.value,
    session: () => h.session.value,
    send: (command: Command) => {
      h.written.push(`${String(command.room)}:${String(command.activity)}`);
      if (!opts.slow) return Promise.resolve();
      return new Promise<void>((resolve) => h.open.push(resolve));
    },
  });
  return h;
}

// Lets the chained writes run.
async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});

afterEach(() => {
  vi.useRealTimers();
});

describe("typing", () => {
  it("is sent at once, again after 2 s of continued typing, and stops 4 s after the last key", async () => {
    const h = harness();
    h.sender.typed("п");
    await flush();
    expect(h.written).toEqual(["dm-1:typing"]);
    // Keys within 2 s of the last send do not repeat it.
    for (let i = 0; i < 3; i++) {
      await vi.advanceTimersByTimeAsync(600);
      h.sender.typed("пр" + i);
    }
    await flush();
    expect(h.written).toEqual(["dm-1:typing"]);
    await vi.advanceTimersByTimeAsync(200);
    h.sender.typed("привет");
    await flush();
    expect(h.written).toEqual(["dm-1:typing", "dm-1:typing"]);
    await vi.advanceTimersByTimeAsync(3_999);
    expect(h.written).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(h.written).toEqual(["dm-1:typing", "dm-1:typing", "dm-1:"]);
    expect(h.sender.activity).toBeNull();
  });

  it("an emptied draft stops it at once", async () => {
    const h = harness();
    h.sender.typed("а");
    h.sender.typed("");
    await flush();
    expect(h.written).toEqual(["dm-1:typing", "dm-1:"]);
    // Nothing more when the idle time passes.
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.written).toHaveLength(2);
  });

  it("is not sent where activity is not offered", async () => {
    const h = harness();
    h.target.value = null;
    h.sender.typed("а");
    h.sender.begin("photo");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.written).toEqual([]);
  });
});

describe("picking", () => {
  it.each(["photo", "file", "emoji"] as const)("%s is sent at once and every 3 s until it ends", async (kind) => {
    const h = harness();
    h.sender.begin(kind);
    h.sender.begin(kind);
    await flush();
    expect(h.written).toEqual([`dm-1:${kind}`]);
    await vi.advanceTimersByTimeAsync(2_999);
    expect(h.written).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(3_000);
    await flush();
    expect(h.written).toEqual([`dm-1:${kind}`, `dm-1:${kind}`, `dm-1:${kind}`]);
    // Ending another activity changes nothing; ending this one sends the stop.
    h.sender.finish("typing");
    h.sender.finish(kind);
    await vi.advanceTimersByTimeAsync(9_000);
    expect(h.written).toEqual([`dm-1:${kind}`, `dm-1:${kind}`, `dm-1:${kind}`, "dm-1:"]);
  });
});

describe("chat and connection changes", () => {
  it("a change of chat tells the old chat to stop and nothing more goes there", async () => {
    const h = harness();
    h.sender.begin("file");
    h.target.value = { chat: "dm-2", session: "a1" };
    h.sender.contextChanged();
    await vi.advanceTimersByTimeAsync(9_000);
    expect(h.written).toEqual(["dm-1:file", "dm-1:"]);
    h.sender.typed("x");
    await flush();
    expect(h.written).toEqual(["dm-1:file", "dm-1:", "dm-2:typing"]);
  });

  it("a new connection drops the activity without writing to the old one", async () => {
    const h = harness();
    h.sender.typed("x");
    await flush();
    h.session.value = "a2";
    h.target.value = { chat: "dm-1", session: "a2" };
    h.sender.contextChanged();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.written).toEqual(["dm-1:typing"]);
  });

  it("a repeat that finds the chat changed stops instead of repeating", async () => {
    const h = harness();
    h.sender.begin("photo");
    h.target.value = null;
    await vi.advanceTimersByTimeAsync(3_000);
    await flush();
    expect(h.written).toEqual(["dm-1:photo", "dm-1:"]);
  });

  it("writes are chained: each starts only after the one before finished", async () => {
    const h = harness({ slow: true });
    h.sender.typed("a");
    h.sender.finish("typing");
    h.sender.begin("emoji");
    await flush();
    expect(h.written).toEqual(["dm-1:typing"]);
    h.open.shift()!();
    await flush();
    expect(h.written).toEqual(["dm-1:typing", "dm-1:"]);
    h.open.shift()!();
    await flush();
    expect(h.written).toEqual(["dm-1:typing", "dm-1:", "dm-1:emoji"]);
  });

  it("a chained write whose connection ended by its turn is dropped", async () => {
    const h = harness({ slow: true });
    h.sender.typed("a");
    h.sender.typed("");
    await flush();
    h.session.value = "a2";
    h.open.shift()!();
    await flush();
    expect(h.written).toEqual(["dm-1:typing"]);
  });
});

describe("the friend's activity", () => {
  it.each([
    { activity: "typing", text: "печатает" },
    { activity: "photo", text: "выбирает фото" },
    { activity: "file", text: "выбирает файл" },
    { activity: "emoji", text: "выбирает эмодзи" },
  ])("$activity reads «$text» in the open chat only", ({ activity, text }) => {
    const f = new FriendActivity();
    f.apply("dm-1", activity, 5_000, "dm-1");
    expect(f.text("dm-1")).toBe(text);
    expect(f.text("dm-2")).toBe("");
    expect(f.typing("dm-1")).toBe(activity === "typing");
    const other = new FriendActivity();
    other.apply("dm-2", activity, 5_000, "dm-1");
    expect(other.text("dm-2")).toBe("");
  });

  it.each([
    { ttl: 3_000, shownFor: 3_000 },
    { ttl: 20_000, shownFor: 7_000 },
  ])("with ttl $ttl it is shown for $shownFor ms", async ({ ttl, shownFor }) => {
    const f = new FriendActivity();
    f.apply("dm-1", "typing", ttl, "dm-1");
    await vi.advanceTimersByTimeAsync(shownFor - 1);
    expect(f.text("dm-1")).toBe("печатает");
    await vi.advanceTimersByTimeAsync(1);
    expect(f.text("dm-1")).toBe("");
  });

  it.each([
    { activity: "", ttl: 5_000 },
    { activity: "dancing", ttl: 5_000 },
    { activity: "typing", ttl: 0 },
    { activity: "typing", ttl: -1 },
  ])("«$activity» with ttl $ttl clears it", ({ activity, ttl }) => {
    const f = new FriendActivity();
    f.apply("dm-1", "file", 5_000, "dm-1");
    f.apply("dm-1", activity, ttl, "dm-1");
    expect(f.text("dm-1")).toBe("");
  });

  it("a newer activity restarts the time it is shown", async () => {
    const f = new FriendActivity();
    f.apply("dm-1", "typing", 4_000, "dm-1");
    await vi.advanceTimersByTimeAsync(3_000);
    f.apply("dm-1", "photo", 4_000, "dm-1");
    await vi.advanceTimersByTimeAsync(3_000);
    expect(f.text("dm-1")).toBe("выбирает фото");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(f.text("dm-1")).toBe("");
  });
});
