// What the settings take from the page.

import type { ReadonlySignal, Signal } from "@preact/signals";
import type { AccountEntry } from "../account_entry";
import type { Feature } from "../capabilities";
import type { Command } from "../commands";
import type { ClientState } from "../state/client";
import type { StorageListener } from "../storage";
import type { VoicePreferences } from "../voice/host";
import type { DeviceInfo } from "./devices";
import type { SettingsTabId } from "./tabs";
import type { VoiceSettingsHost } from "./voice_settings";

export interface SettingsStore {
  get<T = unknown>(key: string): T | undefined;
  set(key: string, value: unknown): void;
  remove?(key: string): void;
  subscribe(fn: StorageListener): () => void;
}

// The voice side of the settings: the air the devices apply to, and the media the voice and
// devices tabs read and try.
export interface SettingsVoiceHost extends VoiceSettingsHost {
  // Applies to the air now (nothing off air); rejects with the text to show.
  applyDevices(prefs: VoicePreferences): Promise<void>;
  // Push to talk does not count while the dialog is open.
  pauseBinding(paused: boolean): void;
  listDevices(): Promise<DeviceInfo[]>;
  // Asks for the microphone so that device names become readable.
  askMicrophone(): Promise<void>;
  canChooseOutput(): boolean;
}

export interface SettingsHost {
  // Absent: the page has no voice (the voice and devices tabs are not offered).
  readonly voice?: SettingsVoiceHost;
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
