// A page storage stand-in: a map of JSON copies, with changes of "another window" pushed in by
// the test.

import type { StorageListener } from "../../../src/storage";

export class MemoryStore {
  readonly values = new Map<string, string>();
  readonly writes: string[] = [];
  private readonly listeners = new Set<StorageListener>();
  failWrites = false;

  constructor(initial: Record<string, unknown> = {}) {
    for (const [k, v] of Object.entries(initial)) this.values.set(k, JSON.stringify(v));
  }

  get<T = unknown>(key: string): T | undefined {
    const text = this.values.get(key);
    return text === undefined ? undefined : (JSON.parse(text) as T);
  }

  set(key: string, value: unknown): void {
    if (this.failWrites) throw new Error("quota");
    this.writes.push(key);
    this.values.set(key, JSON.stringify(value));
  }

  remove(key: string): void {
    this.values.delete(key);
  }

  subscribe(fn: StorageListener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // Another window changed `key`.
  external(key: string, value: unknown): void {
    if (value === undefined) this.values.delete(key);
    else this.values.set(key, JSON.stringify(value));
    for (const fn of [...this.listeners]) fn({ key, value });
  }
}
