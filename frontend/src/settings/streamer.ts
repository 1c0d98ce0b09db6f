// Streamer mode, shared by every window of the user: kept under one global storage key, so a
// change in one window reaches the others through storage change events.

import { signal } from "@preact/signals";
import type { StorageListener } from "../storage";

export const kStreamerModeKey = "mervik.streamerMode";

export interface StreamerStore {
  get<T = unknown>(key: string): T | undefined;
  set(key: string, value: unknown): void;
  subscribe(fn: StorageListener): () => void;
}

export class StreamerMode {
  readonly on = signal(false);
  private readonly stop: () => void;

  constructor(
    private readonly store: StreamerStore,
    private readonly applied: (on: boolean, external: boolean) => void = () => {},
  ) {
    this.apply(store.get(kStreamerModeKey), false);
    this.stop = store.subscribe((change) => {
      if (change.key === kStreamerModeKey) this.apply(change.value, true);
    });
  }

  set(on: boolean): void {
    this.store.set(kStreamerModeKey, on);
    this.apply(on, false);
  }

  dispose(): void {
    this.stop();
  }

  private apply(value: unknown, external: boolean): void {
    const on = value === true;
    this.on.value = on;
    this.applied(on, external);
  }
}
