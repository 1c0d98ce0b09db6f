// The page's controller: it opens the bridge and the storage, holds the state the shell view
// shows, and runs the start-up. The full interface builds on these pieces.

import { signal } from "@preact/signals";
import { bridgeUrl, openBridge, type Bridge } from "./bridge";
import { Notice } from "./notice";
import { Runtime } from "./runtime";
import { ConnectionSession, type ServerEvent } from "./session";
import { PageStorage } from "./storage";

export const kTexts = {
  connecting: "Подключение",
  offline: "Нет связи",
  online: "В сети",
  noDesktop: "Откройте Mervik в настольном приложении",
  authHeading: "Вход в приложение",
} as const;

// How long the page waits for the bridge to answer before it counts as absent.
export const kBridgeTimeoutMs = 5000;

// Shared by every window: turning it on in one masks ids in all of them at once.
export const kStreamerModeKey = "mervik.streamerMode";

export interface AccountEntry {
  id: string;
  name: string;
  active?: boolean;
}

export class Page {
  readonly network = signal<string>(kTexts.connecting);
  readonly notice = new Notice();
  readonly accounts = signal<AccountEntry[]>([]);
  readonly frameless = signal(false);
  readonly maximised = signal(false);
  readonly started = signal(false);
  readonly secondary = signal(false);
  runtime = new Runtime(null);
  bridge: Bridge | null = null;
  storage: PageStorage | null = null;
  session: ConnectionSession | null = null;

  // Start-up: bridge, storage, capabilities, then the saved accounts. Never throws.
  async start(open: () => Promise<Bridge | null> = defaultOpen): Promise<void> {
    this.bridge = await open().catch(() => null);
    this.storage = await PageStorage.open(this.bridge);
    this.applyStreamerMode(this.storage.get(kStreamerModeKey));
    this.storage.subscribe((change) => {
      if (change.key === kStreamerModeKey) this.applyStreamerMode(change.value);
    });
    this.runtime = new Runtime(this.bridge);
    this.frameless.value = this.runtime.frameless;
    document.body.classList.toggle("frameless", this.frameless.value);
    const bridge = this.bridge;
    if (!bridge || !bridge.has("Connect")) {
      this.network.value = kTexts.offline;
      this.notice.show(kTexts.noDesktop);
      this.started.value = true;
      return;
    }
    this.session = new ConnectionSession(bridge, (event, local) => this.onServerEvent(event, local));
    if (bridge.has("IsSecondaryWindow")) {
      this.secondary.value = (await bridge.call<boolean>("IsSecondaryWindow").catch(() => false)) === true;
    }
    await this.refreshMaximised();
    await this.loadAccounts();
    this.started.value = true;
  }

  async loadAccounts(): Promise<void> {
    if (!this.bridge?.has("Accounts")) return;
    try {
      const list = await this.bridge.call<unknown>("Accounts");
      this.accounts.value = Array.isArray(list) ? list.filter(isAccountEntry) : [];
    } catch (err) {
      this.notice.show(err);
    }
  }

  // One connection attempt with a fresh attempt id; a rejection becomes the notice.
  async connect(nickname = ""): Promise<void> {
    const bridge = this.bridge;
    const session = this.session;
    if (!bridge || !session) return;
    const id = session.begin();
    this.network.value = kTexts.connecting;
    try {
      await bridge.call("Connect", id, nickname);
    } catch (err) {
      if (!session.isCurrent(id)) return;
      this.network.value = kTexts.offline;
      this.notice.show(err);
    }
  }

  async refreshMaximised(): Promise<void> {
    this.maximised.value = await this.runtime.isMaximised();
  }

  private applyStreamerMode(value: unknown): void {
    document.documentElement.classList.toggle("streamer-mode", value === true);
  }

  private onServerEvent(event: ServerEvent, local: boolean): void {
    if (local) return;
    if (event.type === "state") this.network.value = kTexts.online;
    else if (event.type === "offline") this.network.value = kTexts.offline;
  }
}

function isAccountEntry(value: unknown): value is AccountEntry {
  if (typeof value !== "object" || value === null) return false;
  const entry = value as Record<string, unknown>;
  return typeof entry.id === "string" && typeof entry.name === "string";
}

function defaultOpen(): Promise<Bridge | null> {
  const url = bridgeUrl(location);
  return url ? openBridge(url, kBridgeTimeoutMs) : Promise.resolve(null);
}
