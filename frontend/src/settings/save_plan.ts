// What saving the settings sends: the draft is compared with what is kept, and each owner gets
// only the part of it that changed — the server its privacy and profile commands, the backend the
// desktop and autostart choices, page storage the preferences.

import type { FriendRequestRetry } from "../protocol/commands";
import type { AutostartChoice, Preferences } from "./preferences";
import type { VoiceProfile } from "./voice_profile";

// The server's privacy values as the dialog edits them; null: the server has no such value.
export interface PrivacyValues {
  rejectFriendRequests: boolean | null;
  friendRequestRetry: FriendRequestRetry | null;
  hideLastSeen: boolean | null;
  hidePlatform: boolean | null;
  keepMessagesUnread: boolean | null;
}

export interface SettingsSnapshot {
  prefs: Preferences;
  privacy: PrivacyValues;
  about: string;
  // A new avatar's Base64 JPEG; "" for none chosen.
  avatar: string;
  autostart: AutostartChoice | null;
  voice: VoiceProfile;
}

// The preferences the voice session uses: a change of any of them is applied to the air.
const kVoiceFields = ["input", "output", "volume", "noise", "sensitivity", "noiseFloor", "talkMode", "talkKey", "experimentalVoice"] as const;

export interface SavePlan {
  avatar?: string;
  about?: string;
  friendRequests?: { enabled: boolean; retry?: FriendRequestRetry };
  lastSeen?: boolean;
  platform?: boolean;
  read?: boolean;
  name?: string;
  desktop?: { notifications: boolean; minimizeToTray: boolean };
  // The voice devices to apply (the draft preferences) and the profile to store when it changed;
  // `desktopBefore`: what to apply again to the desktop when applying them fails.
  voice?: { prefs: Preferences; profile?: VoiceProfile; desktopBefore?: { notifications: boolean; minimizeToTray: boolean } };
  // The preferences to store, when any stored field changed.
  prefs?: Preferences;
  autostart?: AutostartChoice;
}

function same(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

function changedFlag(draft: boolean | null, kept: boolean | null): boolean | undefined {
  return draft !== null && draft !== kept ? draft : undefined;
}

// The steps saving takes; an empty plan when nothing changed.
export function planSave(kept: SettingsSnapshot, draft: SettingsSnapshot): SavePlan {
  const plan: SavePlan = {};
  if (draft.avatar !== "") plan.avatar = draft.avatar;
  if (draft.about !== kept.about) plan.about = draft.about;
  const p = draft.privacy;
  const k = kept.privacy;
  if (p.rejectFriendRequests !== null && (p.rejectFriendRequests !== k.rejectFriendRequests || p.friendRequestRetry !== k.friendRequestRetry)) {
    plan.friendRequests = { enabled: p.rejectFriendRequests };
    if (p.friendRequestRetry !== null) plan.friendRequests.retry = p.friendRequestRetry;
  }
  const lastSeen = changedFlag(p.hideLastSeen, k.hideLastSeen);
  if (lastSeen !== undefined) plan.lastSeen = lastSeen;
  const platform = changedFlag(p.hidePlatform, k.hidePlatform);
  if (platform !== undefined) plan.platform = platform;
  const read = changedFlag(p.keepMessagesUnread, k.keepMessagesUnread);
  if (read !== undefined) plan.read = read;
  if (draft.prefs.name !== kept.prefs.name) plan.name = draft.prefs.name;
  if (draft.prefs.notifications !== kept.prefs.notifications || draft.prefs.minimizeToTray !== kept.prefs.minimizeToTray) {
    plan.desktop = { notifications: draft.prefs.notifications, minimizeToTray: draft.prefs.minimizeToTray };
  }
  const profileChanged = !same(draft.voice, kept.voice);
  if (profileChanged || kVoiceFields.some((f) => !same(draft.prefs[f], kept.prefs[f]))) {
    plan.voice = { prefs: { ...draft.prefs } };
    if (profileChanged) plan.voice.profile = { ...draft.voice };
    if (plan.desktop) plan.voice.desktopBefore = { notifications: kept.prefs.notifications, minimizeToTray: kept.prefs.minimizeToTray };
  }
  if (draft.autostart && !same(draft.autostart, kept.autostart)) plan.autostart = draft.autostart;
  const { autostart: _drop, ...draftPrefs } = draft.prefs;
  const { autostart: _keep, ...keptPrefs } = kept.prefs;
  if (!same(draftPrefs, keptPrefs) || plan.autostart) {
    plan.prefs = { ...draft.prefs };
    if (plan.autostart) plan.prefs.autostart = plan.autostart;
    else if (kept.prefs.autostart) plan.prefs.autostart = kept.prefs.autostart;
    else delete plan.prefs.autostart;
  }
  return plan;
}

export function planIsEmpty(plan: SavePlan): boolean {
  return Object.keys(plan).length === 0;
}

// The owners a save talks to. Each step is awaited; the first failure stops the save (what was
// saved before it stays saved).
export interface SaveOwners {
  profile(command: "setAvatar" | "setAbout", text: string): Promise<void>;
  friendRequestPrivacy(enabled: boolean, retry?: FriendRequestRetry): Promise<void>;
  lastSeenPrivacy(enabled: boolean): Promise<void>;
  platformPrivacy(enabled: boolean): Promise<void>;
  readPrivacy(enabled: boolean): Promise<void>;
  // Sends the name when online; a name kept while offline goes with the next connection.
  name(name: string): void;
  configureDesktop(notifications: boolean, minimizeToTray: boolean): Promise<void>;
  // Applies the voice devices to the air and stores the profile when given.
  voice(prefs: Preferences, profile?: VoiceProfile): Promise<void>;
  storePreferences(prefs: Preferences): void;
  setAutostart(choice: AutostartChoice): Promise<void>;
  // The account the dialog was opened for is still the current one.
  sameAccount(): boolean;
}

export const kAccountChanged = "Аккаунт изменился";

// A failed step: its text, and whether autostart failed (the dialog opens the application tab).
export class SaveFailure extends Error {
  constructor(
    message: string,
    readonly autostart = false,
  ) {
    super(message);
  }
}

function textOf(err: unknown): string {
  return typeof err === "string" ? err : err instanceof Error ? err.message : String(err);
}

export async function runSave(plan: SavePlan, owners: SaveOwners): Promise<void> {
  const step = async (run: () => Promise<void> | void): Promise<void> => {
    if (!owners.sameAccount()) throw new SaveFailure(kAccountChanged);
    try {
      await run();
    } catch (err) {
      throw new SaveFailure(textOf(err));
    }
  };
  if (plan.avatar !== undefined) await step(() => owners.profile("setAvatar", plan.avatar!));
  if (plan.about !== undefined) await step(() => owners.profile("setAbout", plan.about!));
  if (plan.friendRequests) await step(() => owners.friendRequestPrivacy(plan.friendRequests!.enabled, plan.friendRequests!.retry));
  if (plan.lastSeen !== undefined) await step(() => owners.lastSeenPrivacy(plan.lastSeen!));
  if (plan.platform !== undefined) await step(() => owners.platformPrivacy(plan.platform!));
  if (plan.read !== undefined) await step(() => owners.readPrivacy(plan.read!));
  if (plan.name !== undefined) await step(() => owners.name(plan.name!));
  if (plan.desktop) await step(() => owners.configureDesktop(plan.desktop!.notifications, plan.desktop!.minimizeToTray));
  if (plan.voice) {
    const voice = plan.voice;
    try {
      await step(() => owners.voice(voice.prefs, voice.profile));
    } catch (err) {
      const before = voice.desktopBefore;
      if (before) await owners.configureDesktop(before.notifications, before.minimizeToTray).catch(() => undefined);
      throw err;
    }
  }
  if (plan.prefs) await step(() => owners.storePreferences(plan.prefs!));
  if (plan.autostart) {
    if (!owners.sameAccount()) throw new SaveFailure(kAccountChanged);
    try {
      await owners.setAutostart(plan.autostart);
    } catch (err) {
      throw new SaveFailure(textOf(err), true);
    }
  }
}
