// A settings host for tests: the attachment test host, a settings model on an in-memory store,
// and the calls, profile saves and commands the dialog made.

import { signal } from "@preact/signals";
import { attachmentHost } from "../attachments/attachment_host";
import type { Command } from "../../../src/commands";
import type { AccountEntry } from "../../../src/account_entry";
import { SettingsModel } from "../../../src/settings/model";
import type { SettingsViewHost } from "../../../src/settings/view_host";
import type { SettingsVoiceHost } from "../../../src/settings/host";
import { MemoryStore } from "./memory_store";

export const kSettingsMethods = ["Accounts", "GetAutostart", "SetAutostart", "ConfigureDesktop", "SetAccountPIN", "AccountTOTP", "AccountSessions", "RevokeSession", "CheckForUpdate"];

export type Answer = (method: string, args: unknown[]) => unknown;

export function settingsHost(answer: Answer = () => null, methods = kSettingsMethods, stored: Record<string, unknown> = {}, voice?: SettingsVoiceHost) {
  const calls: { method: string; args: unknown[] }[] = [];
  const t = attachmentHost((method, args) => {
    calls.push({ method, args });
    return answer(method, args);
  }, methods);
  const store = new MemoryStore(stored);
  const saves: Command[] = [];
  const pins: string[] = [];
  const opened: string[] = [];
  let failSave = "";
  const accounts = signal<AccountEntry[]>([{ id: "u1", name: "Оля", protected: false } as AccountEntry]);
  const settings = new SettingsModel({
    ...(voice ? { voice } : {}),
    state: t.state,
    tab: t.model.settingsTab,
    accounts,
    storage: () => store,
    can: t.host.can,
    call: <T,>(method: string, ...args: unknown[]) => t.backend.bridge.call<T>(method, ...args),
    saveProfile: (command) => {
      saves.push(command);
      return failSave === command.type ? Promise.reject(`${command.type} отклонено`) : Promise.resolve();
    },
    send: (command) => void t.commands.push(command),
    online: () => true,
    reloadAccounts: async () => void calls.push({ method: "reloadAccounts", args: [] }),
  });
  settings.attachStorage((on) => document.documentElement.classList.toggle("streamer-mode", on));
  const manual = signal("");
  const host: SettingsViewHost = {
    ...t.host,
    settings,
    updateCheck: {
      manual,
      checking: signal(false),
      checkManually: async () => void (manual.value = "Обновлений нет"),
    },
    openPin: (mode) => void pins.push(mode),
    pinProtected: () => accounts.value[0]?.protected === true,
    openExternal: (url) => void opened.push(url),
    copy: async () => true,
  };
  return { ...t, host, settings, store, saves, pins, opened, calls, accounts, failProfile: (type: string) => (failSave = type) };
}
