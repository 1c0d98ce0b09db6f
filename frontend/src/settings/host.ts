// What the settings take from the page.

import type { ReadonlySignal, Signal } from "@preact/signals";
import type { AccountEntry } from "../account_entry";
import type { Feature } from "../capabilities";
import type { Command } from "../commands";
import type { ClientState } from "../state/client";
import type { StorageListener } from "../storage";
import type { SettingsTabId } from "./tabs";

export interface SettingsStore {
  get<T = unknown>(key: string): T | undefined;
  set(key: string, value: unknown): void;
  subscribe(fn: StorageListener): () => void;
}

export interface SettingsHost {
  readonly state: Pick<ClientState, "privacy" | "about" | "friendId" | "subject" | "name">;
  // The open tab ("" while the dialog is closed).
  readonly tab: Signal<"" | SettingsTabId>;
  readonly accounts: ReadonlySignal<AccountEntry[]>;
  // Null until the page's storage is open.
  storage(): SettingsStore | null;
  can(feature: Feature): boolean;
  // A backend call; rejects with the backend's text.
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T>;
  // A profile command, resolved once the server confirms it.
  saveProfile(command: Command): Promise<void>;
  send(command: Command): void;
  online(): boolean;
  // Reads the saved accounts again (their PIN state).
  reloadAccounts(): Promise<void>;
}
