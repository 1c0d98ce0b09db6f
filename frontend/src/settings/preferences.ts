// The account's preferences: one JSON object per account in page storage. Reading is lenient
// (every field is checked and falls back to its default); older copies kept under other keys are
// taken over once.

export const kPreferencesPrefix = "mervik.preferences.";
export const kPreferencesMigratedKey = "mervik.preferencesMigrated";
// Where older versions kept one copy for every account, newest first.
export const kOlderPreferencesKeys = ["mervik.preferences", "palem.preferences"] as const;

export type TalkMode = "open" | "hold";
export type VoiceCardPosition = "follow-chat" | "participants" | "with-direct-chats";
export type EmojiPickerHeight = "medium" | "large";
export type AutostartChoice = { enabled: boolean; inTray: boolean };

export interface TalkKey {
  vk: number;
  code: string;
  label: string;
}

export interface Preferences {
  name: string;
  input: string;
  output: string;
  volume: number;
  noise: boolean;
  sensitivity: number;
  noiseFloor: number;
  talkMode: TalkMode;
  talkKey: TalkKey;
  notifications: boolean;
  minimizeToTray: boolean;
  showSidebarLogo: boolean;
  showChannelAvatars: boolean;
  compactVoiceCard: boolean;
  voiceCardPosition: VoiceCardPosition;
  emojiPickerHeight: EmojiPickerHeight;
  experimentalVoice: boolean;
  // As last applied by this account; absent until then.
  autostart?: AutostartChoice;
}

export interface PreferenceStore {
  get<T = unknown>(key: string): T | undefined;
  set(key: string, value: unknown): void;
}

// "Гость " and four uppercase hex digits of a random 16-bit number.
export function guestName(random: () => number = Math.random): string {
  const n = Math.floor(random() * 0x10000) & 0xffff;
  return "Гость " + n.toString(16).toUpperCase().padStart(4, "0");
}

export function defaultPreferences(random: () => number = Math.random): Preferences {
  return {
    name: guestName(random),
    input: "",
    output: "",
    volume: 85,
    noise: true,
    sensitivity: 100,
    noiseFloor: -36,
    talkMode: "open",
    talkKey: { vk: 119, code: "F8", label: "F8" },
    notifications: true,
    minimizeToTray: false,
    showSidebarLogo: true,
    showChannelAvatars: true,
    compactVoiceCard: false,
    voiceCardPosition: "with-direct-chats",
    emojiPickerHeight: "medium",
    experimentalVoice: false,
  };
}

const kPositions: readonly VoiceCardPosition[] = ["follow-chat", "participants", "with-direct-chats"];

function ranged(value: unknown, min: number, max: number, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) && value >= min && value <= max ? value : fallback;
}

function flag(value: unknown, fallback: boolean): boolean {
  return typeof value === "boolean" ? value : fallback;
}

function text(value: unknown, fallback: string): string {
  return typeof value === "string" ? value : fallback;
}

function talkKey(value: unknown, fallback: TalkKey): TalkKey {
  if (typeof value !== "object" || value === null) return fallback;
  const o = value as Record<string, unknown>;
  if (typeof o.vk !== "number" || !Number.isInteger(o.vk) || typeof o.code !== "string" || typeof o.label !== "string") return fallback;
  return { vk: o.vk, code: o.code, label: o.label };
}

function autostart(value: unknown): AutostartChoice | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const o = value as Record<string, unknown>;
  if (typeof o.enabled !== "boolean" || typeof o.inTray !== "boolean") return undefined;
  return { enabled: o.enabled, inTray: o.inTray };
}

// Reads a stored object; anything missing or out of range takes its default ("dynamic", the
// older voice card position, included).
export function readPreferences(stored: unknown, defaults: Preferences = defaultPreferences()): Preferences {
  const o = typeof stored === "object" && stored !== null && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  const position = kPositions.find((p) => p === o.voiceCardPosition) ?? defaults.voiceCardPosition;
  const prefs: Preferences = {
    name: text(o.name, "").trim() !== "" ? (o.name as string) : defaults.name,
    input: text(o.input, defaults.input),
    output: text(o.output, defaults.output),
    volume: ranged(o.volume, 0, 100, defaults.volume),
    noise: flag(o.noise, defaults.noise),
    sensitivity: ranged(o.sensitivity, 0, 200, defaults.sensitivity),
    noiseFloor: ranged(o.noiseFloor, -60, -20, defaults.noiseFloor),
    talkMode: o.talkMode === "hold" || o.talkMode === "open" ? o.talkMode : defaults.talkMode,
    talkKey: talkKey(o.talkKey, defaults.talkKey),
    notifications: flag(o.notifications, defaults.notifications),
    minimizeToTray: flag(o.minimizeToTray, defaults.minimizeToTray),
    showSidebarLogo: flag(o.showSidebarLogo, defaults.showSidebarLogo),
    showChannelAvatars: flag(o.showChannelAvatars, defaults.showChannelAvatars),
    compactVoiceCard: flag(o.compactVoiceCard, defaults.compactVoiceCard),
    voiceCardPosition: position,
    emojiPickerHeight: o.emojiPickerHeight === "large" || o.emojiPickerHeight === "medium" ? o.emojiPickerHeight : defaults.emojiPickerHeight,
    experimentalVoice: flag(o.experimentalVoice, defaults.experimentalVoice),
  };
  const start = autostart(o.autostart);
  if (start) prefs.autostart = start;
  return prefs;
}

function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

function safeGet(store: PreferenceStore, key: string): unknown {
  try {
    return store.get(key);
  } catch {
    return undefined;
  }
}

function safeSet(store: PreferenceStore, key: string, value: unknown): void {
  try {
    store.set(key, value);
  } catch {
    // a failing store is ignored: the page keeps the values it has
  }
}

// The account's preferences. The first account read after an upgrade takes over the older
// shared copy (once for all accounts); a stored copy that needed defaults is stored back, so the
// store holds only values the page understands.
export function loadPreferences(store: PreferenceStore, account: string, random: () => number = Math.random): Preferences {
  const key = kPreferencesPrefix + account;
  let stored = safeGet(store, key);
  if (stored === undefined && safeGet(store, kPreferencesMigratedKey) !== true) {
    for (const older of kOlderPreferencesKeys) {
      const value = safeGet(store, older);
      if (value !== undefined) {
        stored = value;
        break;
      }
    }
    safeSet(store, kPreferencesMigratedKey, true);
  }
  const prefs = readPreferences(stored, defaultPreferences(random));
  if (!sameJson(prefs, stored)) safeSet(store, key, prefs);
  return prefs;
}

export function storePreferences(store: PreferenceStore, account: string, prefs: Preferences): void {
  safeSet(store, kPreferencesPrefix + account, prefs);
}
