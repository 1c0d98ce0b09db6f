import { describe, expect, it, vi } from "vitest";
import { PageStorage, kStorageEvent, type StorageChange } from "../../src/storage";
import { FakeBackend, settle } from "./fake_backend";

const kMethods = ["StorageAll", "StorageSet", "StorageRemove", "StorageGet"];

// A backend with a real map behind the storage methods.
function storeBackend(initial: Record<string, unknown> = {}, methods = kMethods) {
  const data = new Map(Object.entries(initial));
  const failing = new Set<string>();
  const backend = new FakeBackend((method, args) => {
    if (failing.has(method)) throw "write page storage: disk full";
    if (method === "StorageAll") return Object.fromEntries(data);
    if (method === "StorageSet") data.set(args[0] as string, args[1]);
    if (method === "StorageRemove") data.delete(args[0] as string);
    return null;
  }, methods);
  return { backend, data, failing };
}

function tagOf(backend: FakeBackend): string {
  const write = backend.sent.find((c) => c.method === "StorageSet" || c.method === "StorageRemove");
  return write!.args[write!.args.length - 1] as string;
}

describe("PageStorage", () => {
  it("loads every key and reads fresh copies", async () => {
    const { backend } = storeBackend({ "mervik.streamerMode": true, "mervik.roomOrder.a": ["r1", "r2"] });
    const storage = await PageStorage.open(backend.bridge);
    expect(storage.shared).toBe(true);
    expect(storage.get("mervik.streamerMode")).toBe(true);
    const order = storage.get<string[]>("mervik.roomOrder.a")!;
    order.push("changed");
    expect(storage.get("mervik.roomOrder.a")).toEqual(["r1", "r2"]);
    expect(storage.get("absent")).toBeUndefined();
    expect(storage.keys().sort()).toEqual(["mervik.roomOrder.a", "mervik.streamerMode"]);
  });

  it.each([
    { name: "a value", op: (s: PageStorage) => s.set("k", { a: [1] }), get: { a: [1] }, call: ["StorageSet", "k", { a: [1] }] },
    { name: "false", op: (s: PageStorage) => s.set("k", false), get: false, call: ["StorageSet", "k", false] },
    { name: "null removes", op: (s: PageStorage) => s.set("k", null), get: undefined, call: ["StorageRemove", "k"] },
    { name: "undefined removes", op: (s: PageStorage) => s.set("k", undefined), get: undefined, call: ["StorageRemove", "k"] },
    { name: "remove", op: (s: PageStorage) => s.remove("k"), get: undefined, call: ["StorageRemove", "k"] },
  ])("writes $name through to the backend at once", async ({ op, get, call }) => {
    const { backend, data } = storeBackend({ k: "old" });
    const storage = await PageStorage.open(backend.bridge);
    op(storage);
    expect(storage.get("k")).toEqual(get);
    const sent = backend.sent.at(-1)!;
    expect([sent.method, ...sent.args.slice(0, -1)]).toEqual(call);
    expect(typeof sent.args.at(-1)).toBe("string");
    await settle();
    expect(data.get("k")).toEqual(get);
  });

  it("ignores values JSON cannot hold", async () => {
    const { backend } = storeBackend({ k: 1 });
    const storage = await PageStorage.open(backend.bridge);
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    storage.set("k", cyclic);
    storage.set("n", 10n);
    expect(storage.get("k")).toBe(1);
    expect(storage.get("n")).toBeUndefined();
    expect(backend.calls("StorageSet")).toEqual([]);
  });

  it("applies and reports changes of other windows, not its own echoes", async () => {
    const { backend } = storeBackend({ "mervik.streamerMode": false });
    const storage = await PageStorage.open(backend.bridge);
    const changes: StorageChange[] = [];
    const off = storage.subscribe((c) => changes.push(c));
    storage.set("mine", 1);
    await settle();
    backend.emit(kStorageEvent, "mine", 1, tagOf(backend));
    backend.emit(kStorageEvent, "mervik.streamerMode", true, "");
    backend.emit(kStorageEvent, "mervik.streamerMode", true, "other-window");
    backend.emit(kStorageEvent, "mervik.directChatPins.a", ["d2", "d1"], "other-window");
    backend.emit(kStorageEvent, "mervik.directChatPins.a", null, "");
    backend.emit(kStorageEvent, 7, true, "");
    off();
    backend.emit(kStorageEvent, "mervik.streamerMode", false, "");
    expect(changes).toEqual([
      { key: "mervik.streamerMode", value: true },
      { key: "mervik.directChatPins.a", value: ["d2", "d1"] },
      { key: "mervik.directChatPins.a", value: undefined },
    ]);
    expect(storage.get("mervik.streamerMode")).toBe(false);
    expect(storage.get("mine")).toBe(1);
  });

  it("drops another window's change that the backend applied before this window's newer write", async () => {
    const { backend } = storeBackend({});
    const storage = await PageStorage.open(backend.bridge);
    const changes: StorageChange[] = [];
    storage.subscribe((c) => changes.push(c));
    storage.set("mervik.notificationPrivacy", "show");
    const tag = tagOf(backend);
    // The other window's write landed first; its event arrives after this window's write left.
    backend.emit(kStorageEvent, "mervik.notificationPrivacy", "hideMessage", "");
    expect(storage.get("mervik.notificationPrivacy")).toBe("show");
    backend.emit(kStorageEvent, "mervik.notificationPrivacy", "show", tag);
    // After the echo a change of another window wins again.
    backend.emit(kStorageEvent, "mervik.notificationPrivacy", "hideSenderAndMessage", "");
    expect(storage.get("mervik.notificationPrivacy")).toBe("hideSenderAndMessage");
    expect(changes).toEqual([{ key: "mervik.notificationPrivacy", value: "hideSenderAndMessage" }]);
  });

  it("applies changes that arrive while loading after the loaded copy, in order", async () => {
    const { backend } = storeBackend({ a: 1, b: 1 });
    backend.hold();
    const opening = PageStorage.open(backend.bridge);
    await settle();
    backend.emit(kStorageEvent, "a", 2, "");
    backend.emit(kStorageEvent, "a", 3, "");
    backend.emit(kStorageEvent, "c", true, "");
    backend.release();
    const storage = await opening;
    expect(storage.get("a")).toBe(3);
    expect(storage.get("b")).toBe(1);
    expect(storage.get("c")).toBe(true);
  });

  it("keeps working in memory when the backend fails", async () => {
    const { backend, failing } = storeBackend({ k: 1 });
    failing.add("StorageAll").add("StorageSet");
    const storage = await PageStorage.open(backend.bridge);
    expect(storage.get("k")).toBeUndefined();
    storage.set("k", 2);
    await settle();
    expect(storage.get("k")).toBe(2);
    // The failed write no longer holds back other windows' changes of the key.
    backend.emit(kStorageEvent, "k", 5, "");
    expect(storage.get("k")).toBe(5);
  });

  it.each([
    { name: "no bridge", make: () => null },
    { name: "a bridge without storage", make: () => storeBackend({ k: 1 }, ["Connect"]).backend.bridge },
  ])("is an in-memory store with $name", async ({ make }) => {
    const bridge = make();
    const storage = await PageStorage.open(bridge);
    expect(storage.shared).toBe(false);
    expect(storage.get("k")).toBeUndefined();
    storage.set("k", "v");
    expect(storage.get("k")).toBe("v");
    storage.remove("k");
    expect(storage.get("k")).toBeUndefined();
  });

  it("keeps reporting when a listener throws", async () => {
    const { backend } = storeBackend({});
    const storage = await PageStorage.open(backend.bridge);
    const spy = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const seen: string[] = [];
    storage.subscribe(() => {
      throw new Error("broken");
    });
    storage.subscribe((c) => seen.push(c.key));
    backend.emit(kStorageEvent, "x", 1, "");
    expect(seen).toEqual(["x"]);
    spy.mockRestore();
  });
});
