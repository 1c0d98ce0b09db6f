// The page's storage: every stored key goes through this module. Values are JSON. The backend
// keeps them in one store shared by all windows of the user and tells every window about each
// change, so keys shared between windows update live. Reads come from a copy held here; writes
// update it at once and go to the backend behind it. Storage failures are ignored: without a
// backend the page works with an in-memory copy and its defaults.

import type { Bridge } from "./bridge";

export const kStorageMethods = {
  all: "StorageAll",
  set: "StorageSet",
  remove: "StorageRemove",
} as const;
// Arguments: key, value (null when removed), the writer's tag.
export const kStorageEvent = "mervik-storage";

// A change made by another window; `value` is undefined when the key was removed.
export interface StorageChange {
  key: string;
  value: unknown;
}
export type StorageListener = (change: StorageChange) => void;

type Backend = Pick<Bridge, "has" | "call" | "on">;

function writerTag(): string {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// A JSON copy of `value`, or undefined when it cannot be stored as JSON.
function toJson(value: unknown): string | undefined {
  try {
    return JSON.stringify(value);
  } catch {
    return undefined;
  }
}

export class PageStorage {
  private readonly values = new Map<string, string>(); // key → JSON text
  private readonly listeners = new Set<StorageListener>();
  // Own writes the backend has not yet confirmed, per key: a change of another window that
  // arrives before the confirmation was made before this window's write and is stale.
  private readonly inFlight = new Map<string, number>();
  private readonly tag = writerTag();
  private readonly backend: Backend | null;
  private queued: unknown[][] | null = [];

  private constructor(backend: Backend | null) {
    this.backend = backend && backend.has(kStorageMethods.all) && backend.has(kStorageMethods.set) ? backend : null;
  }

  // Loads the store from the backend (an empty in-memory store without one, or when loading
  // fails). Changes that arrive while loading are applied after the loaded copy, in order.
  static async open(backend: Backend | null): Promise<PageStorage> {
    const storage = new PageStorage(backend);
    const source = storage.backend;
    if (!source) {
      storage.queued = null;
      return storage;
    }
    source.on(kStorageEvent, (...args) => storage.onEvent(args));
    try {
      const all = await source.call<unknown>(kStorageMethods.all);
      if (typeof all === "object" && all !== null && !Array.isArray(all)) {
        for (const [key, value] of Object.entries(all)) {
          const text = toJson(value);
          if (text !== undefined && !storage.values.has(key)) storage.values.set(key, text);
        }
      }
    } catch {
      // the page keeps working with what it has
    }
    const queued = storage.queued ?? [];
    storage.queued = null;
    for (const args of queued) storage.apply(args, false);
    return storage;
  }

  // Whether writes reach a store shared with other windows.
  get shared(): boolean {
    return this.backend !== null;
  }

  // The stored value of `key` (a fresh copy), or undefined when absent.
  get<T = unknown>(key: string): T | undefined {
    const text = this.values.get(key);
    if (text === undefined) return undefined;
    return JSON.parse(text) as T;
  }

  keys(): string[] {
    return [...this.values.keys()];
  }

  // Stores `value` (undefined or null removes the key). Values that JSON cannot hold are ignored.
  set(key: string, value: unknown): void {
    if (value === undefined || value === null) {
      this.remove(key);
      return;
    }
    const text = toJson(value);
    if (text === undefined) return;
    this.values.set(key, text);
    this.write(key, kStorageMethods.set, key, JSON.parse(text), this.tag);
  }

  remove(key: string): void {
    this.values.delete(key);
    if (this.backend?.has(kStorageMethods.remove)) this.write(key, kStorageMethods.remove, key, this.tag);
  }

  // Calls `fn` for every change another window makes; the result unsubscribes.
  subscribe(fn: StorageListener): () => void {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  }

  private write(key: string, method: string, ...args: unknown[]): void {
    if (!this.backend) return;
    this.inFlight.set(key, (this.inFlight.get(key) ?? 0) + 1);
    this.backend.call(method, ...args).catch(() => this.settle(key));
  }

  private settle(key: string): void {
    const left = (this.inFlight.get(key) ?? 0) - 1;
    if (left > 0) this.inFlight.set(key, left);
    else this.inFlight.delete(key);
  }

  private onEvent(args: unknown[]): void {
    if (this.queued) this.queued.push(args);
    else this.apply(args, true);
  }

  private apply(args: unknown[], notify: boolean): void {
    const [key, value, source] = args;
    if (typeof key !== "string") return;
    if (source === this.tag) {
      this.settle(key);
      return;
    }
    if (this.inFlight.has(key)) return;
    const before = this.values.get(key);
    const text = value === null || value === undefined ? undefined : toJson(value);
    if (text === before) return;
    if (text === undefined) this.values.delete(key);
    else this.values.set(key, text);
    if (!notify) return;
    const change: StorageChange = { key, value: text === undefined ? undefined : JSON.parse(text) };
    for (const fn of [...this.listeners]) {
      try {
        fn(change);
      } catch (err) {
        console.error("storage listener failed", err);
      }
    }
  }
}
