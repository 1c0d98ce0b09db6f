// The settings dialog's state: filled from what is kept when it opens, edited as a draft, and
// saved step by step to each owner of the values that changed.

import { computed, effect, signal } from "@preact/signals";
import type { Command } from "../commands";
import * as cmd from "../protocol/commands";
import { kNotificationPrivacyKey, kOlderPrivacyKey, effectivePrivacy, type NotificationPrivacy } from "../desktop/notify_rules";
import type { SettingsHost } from "./host";
import { loadPreferences, storePreferences, type AutostartChoice, type Preferences } from "./preferences";
import { planIsEmpty, planSave, runSave, SaveFailure, type SettingsSnapshot } from "./save_plan";
import { SecurityModel } from "./security";
import { kStreamerModeKey, StreamerMode } from "./streamer";
import type { SettingsTabId } from "./tabs";
import type { DeviceInfo } from "./devices";
import { kNoVoiceProfile, readVoiceProfile, storeVoiceProfile, voicePreferencesOf, type VoiceProfile } from "./voice_profile";
import { VoiceSettings } from "./voice_settings";

export const kBadName = "Введите имя без управляющих символов";
export const kSaving = "Сохраняем…";
export const kSave = "Сохранить";

// Non-empty and free of control characters.
export function validName(name: string): boolean {
  return name.trim() !== "" && !/[\u0000-\u001f\u007f-\u009f]/.test(name);
}

function clone<T>(v: T): T {
  return JSON.parse(JSON.stringify(v)) as T;
}

export class SettingsModel {
  readonly draft = signal<SettingsSnapshot | null>(null);
  private readonly kept = signal<SettingsSnapshot | null>(null);
  readonly saving = signal(false);
  readonly error = signal("");
  readonly notificationPrivacy = signal<NotificationPrivacy>("show");
  readonly security: SecurityModel;
  streamer: StreamerMode | null = null;
  readonly streamerOn = signal(false);
  // The voice tab's module, microphone check and sample recording; null without voice.
  readonly voice: VoiceSettings | null;
  // The devices the browser lists (null until read).
  readonly devices = signal<DeviceInfo[] | null>(null);
  private account = "";
  private readonly stops: (() => void)[] = [];

  readonly changed = computed(() => {
    const kept = this.kept.value;
    const draft = this.draft.value;
    return kept !== null && draft !== null && !planIsEmpty(planSave(kept, draft));
  });

  constructor(private readonly host: SettingsHost) {
    this.security = new SecurityModel((method, ...args) => host.call(method, ...args));
    this.voice = host.voice ? new VoiceSettings(host.voice) : null;
    // The dialog may be opened on any tab from elsewhere (the files tab when a send needs room):
    // opening fills it, closing drops the draft.
    this.stops.push(effect(() => {
      const tab = host.tab.value;
      if (tab === "") {
        this.draft.value = null;
        this.kept.value = null;
      } else if (this.draft.peek() === null) {
        this.fill();
        if (tab === "security") this.openedSecurity();
      }
      this.host.voice?.pauseBinding(tab !== "");
    }));
    // A running microphone check follows the draft's microphone settings.
    let checked = "";
    this.stops.push(effect(() => {
      const draft = this.draft.value;
      if (!draft || !this.voice) return;
      const p = voicePreferencesOf(draft.prefs, kNoVoiceProfile);
      const key = JSON.stringify([p.inputDevice, p.noise, p.noiseFloor, p.sensitivity]);
      if (key !== checked && checked !== "") this.voice.updateCheck(p);
      checked = key;
    }));
    // The microphone check lives in the voice and devices tabs; leaving both (or closing) ends it.
    this.stops.push(effect(() => {
      const tab = host.tab.value;
      if (tab !== "voice" && tab !== "devices") this.voice?.stopCheck();
      if (tab === "") this.voice?.cancelRecording();
      if (tab === "voice") void this.voice?.refreshModule();
      else this.voice?.stopPolling();
      if (tab === "voice" || tab === "devices") void this.readDevices(tab === "devices");
    }));
  }

  dispose(): void {
    for (const stop of this.stops.splice(0)) stop();
    this.voice?.dispose();
    this.streamer?.dispose();
  }

  // Once the storage is open: streamer mode and the notification privacy follow other windows.
  attachStorage(applied: (streamer: boolean, external: boolean) => void): void {
    const store = this.host.storage();
    if (!store) return;
    this.streamer = new StreamerMode(store, (on, external) => {
      this.streamerOn.value = on;
      this.readNotificationPrivacy();
      applied(on, external);
    });
    this.stops.push(store.subscribe((change) => {
      if (change.key === kNotificationPrivacyKey || change.key === kOlderPrivacyKey) this.readNotificationPrivacy();
    }));
  }

  // The stored choice (streamer mode aside: it forces the strictest one only while on).
  private readNotificationPrivacy(): void {
    const store = this.host.storage();
    this.notificationPrivacy.value = effectivePrivacy(store?.get(kNotificationPrivacyKey), store?.get(kOlderPrivacyKey), false);
  }

  setStreamerMode(on: boolean): void {
    if (this.streamer) this.streamer.set(on);
    else this.host.storage()?.set(kStreamerModeKey, on);
  }

  setNotificationPrivacy(value: NotificationPrivacy): void {
    this.notificationPrivacy.value = value;
    this.host.storage()?.set(kNotificationPrivacyKey, value);
  }

  // The preferences of the current account (defaults without storage or without an account).
  preferences(): Preferences {
    const store = this.host.storage();
    const account = this.host.state.subject.peek();
    const none = { get: () => undefined, set: () => {} };
    return loadPreferences(store && account !== "" ? store : none, account);
  }

  private voiceProfile(): VoiceProfile {
    const store = this.host.storage();
    return store && this.account !== "" ? readVoiceProfile(store, this.account) : { ...kNoVoiceProfile };
  }

  canChooseOutput(): boolean {
    return this.host.voice?.canChooseOutput() ?? false;
  }

  // The voice session's view of a draft.
  voicePreferences(draft: SettingsSnapshot): ReturnType<typeof voicePreferencesOf> {
    return voicePreferencesOf(draft.prefs, draft.voice);
  }

  // The device lists; the devices tab first asks for the microphone so that names are readable.
  private async readDevices(ask: boolean): Promise<void> {
    const voice = this.host.voice;
    if (!voice) return;
    try {
      if (this.devices.peek() === null || ask) this.devices.value = await voice.listDevices();
      if (ask) {
        await voice.askMicrophone().catch(() => undefined);
        this.devices.value = await voice.listDevices();
      }
    } catch {
      // the lists stay as they are: the system device is always offered
    }
  }

  open(tab: SettingsTabId): void {
    if (this.host.tab.peek() === "") {
      this.host.tab.value = tab;
      return;
    }
    this.select(tab);
  }

  private fill(): void {
    this.account = this.host.state.subject.peek();
    const prefs = this.preferences();
    const serverName = this.host.state.name.peek();
    if (serverName !== "") prefs.name = serverName;
    const privacy = this.host.state.privacy.peek();
    const kept: SettingsSnapshot = {
      prefs,
      privacy: { ...privacy },
      about: this.host.state.about.peek(),
      avatar: "",
      autostart: prefs.autostart ?? null,
      voice: this.voiceProfile(),
    };
    this.kept.value = kept;
    this.draft.value = clone(kept);
    this.error.value = "";
    this.readNotificationPrivacy();
    if (this.host.can("autostart")) void this.readAutostart();
  }

  select(tab: SettingsTabId): void {
    if (this.host.tab.peek() === "") {
      this.open(tab);
      return;
    }
    this.host.tab.value = tab;
    if (tab === "security") this.openedSecurity();
  }

  openedSecurity(): void {
    if (this.host.can("accounts")) void this.host.reloadAccounts().catch(() => undefined);
    if (this.account !== "" && (this.host.can("accountPin") || this.host.can("accounts"))) void this.security.reload(this.account);
  }

  // A new public id: resolves once the server confirms it.
  rotateFriendId(): Promise<void> {
    return this.host.saveProfile(cmd.rotateFriendId(this.host.state.friendId.peek()));
  }

  // Whether it closed (not while saving).
  close(): boolean {
    if (this.saving.peek()) return false;
    this.host.tab.value = "";
    return true;
  }

  private async readAutostart(): Promise<void> {
    try {
      const raw = await this.host.call<unknown>("GetAutostart");
      const o = typeof raw === "object" && raw !== null ? (raw as Record<string, unknown>) : {};
      const value: AutostartChoice = { enabled: o.enabled === true, inTray: o.inTray === true };
      const kept = this.kept.peek();
      const draft = this.draft.peek();
      if (!kept || !draft) return;
      const untouched = JSON.stringify(draft.autostart) === JSON.stringify(kept.autostart);
      this.kept.value = { ...kept, autostart: value };
      if (untouched) this.draft.value = { ...draft, autostart: value };
    } catch {
      // without it the autostart choice is what this account last applied
    }
  }

  update(change: (draft: SettingsSnapshot) => void): void {
    const draft = this.draft.peek();
    if (!draft) return;
    const next = clone(draft);
    change(next);
    this.draft.value = next;
  }

  async save(): Promise<boolean> {
    const kept = this.kept.peek();
    const draft = this.draft.peek();
    if (!kept || !draft || this.saving.peek() || this.voice?.recording.peek()) return false;
    if (!validName(draft.prefs.name)) {
      this.error.value = kBadName;
      this.host.tab.value = "profile";
      return false;
    }
    const plan = planSave(kept, draft);
    this.saving.value = true;
    this.error.value = "";
    const host = this.host;
    const profile = (command: Command) => host.saveProfile(command);
    try {
      await runSave(plan, {
        profile: (type, text) => profile(type === "setAvatar" ? cmd.setAvatar(text) : cmd.setAbout(text)),
        friendRequestPrivacy: (enabled, retry) => profile(cmd.setFriendRequestPrivacy(enabled, retry)),
        lastSeenPrivacy: (enabled) => profile(cmd.setLastSeenPrivacy(enabled)),
        platformPrivacy: (enabled) => profile(cmd.setPlatformPrivacy(enabled)),
        readPrivacy: (enabled) => profile(cmd.setReadPrivacy(enabled)),
        name: (name) => {
          if (host.online()) host.send(cmd.name(name));
        },
        configureDesktop: async (notifications, tray) => {
          if (host.can("desktop")) await host.call("ConfigureDesktop", notifications, tray);
        },
        voice: async (prefs, profile) => {
          const voice = host.voice;
          const previous = voicePreferencesOf(kept.prefs, kept.voice);
          if (voice) await voice.applyDevices(voicePreferencesOf(prefs, profile ?? kept.voice));
          if (!profile) return;
          const store = host.storage();
          try {
            if (store) storeVoiceProfile(store, this.account, profile);
          } catch (err) {
            if (voice) await voice.applyDevices(previous).catch(() => undefined);
            throw err;
          }
        },
        storePreferences: (prefs) => {
          const store = host.storage();
          if (store) storePreferences(store, this.account, prefs);
        },
        setAutostart: async (choice) => {
          if (host.can("autostart")) await host.call("SetAutostart", choice.enabled, choice.inTray);
        },
        sameAccount: () => host.state.subject.peek() === this.account,
      });
    } catch (err) {
      const failure = err instanceof SaveFailure ? err : new SaveFailure(String(err));
      this.error.value = failure.message;
      if (failure.autostart) this.host.tab.value = "app";
      this.saving.value = false;
      return false;
    }
    this.saving.value = false;
    this.close();
    return true;
  }
}
