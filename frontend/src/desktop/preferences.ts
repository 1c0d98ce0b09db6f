// The stored choices the desktop features read: the account's preferences ("notifications",
// "minimizeToTray"), streamer mode and the notification privacy shared by every window.

import { effectivePrivacy, kNotificationPrivacyKey, kOlderPrivacyKey, type NotificationPrivacy } from "./notify_rules";

export interface ReadStore {
  get<T = unknown>(key: string): T | undefined;
}

export const kPreferencesPrefix = "mervik.preferences.";
export const kStreamerKey = "mervik.streamerMode";

export interface DesktopChoices {
  notifications: boolean;
  minimizeToTray: boolean;
}

function read(store: ReadStore | null, key: string): unknown {
  if (!store) return undefined;
  try {
    return store.get(key);
  } catch {
    return undefined;
  }
}

// The account's desktop choices; missing or mistyped values take the defaults (notifications on,
// no tray).
export function desktopChoices(store: ReadStore | null, account: string): DesktopChoices {
  const prefs = account === "" ? undefined : read(store, kPreferencesPrefix + account);
  const o = typeof prefs === "object" && prefs !== null ? (prefs as Record<string, unknown>) : {};
  return { notifications: o.notifications !== false, minimizeToTray: o.minimizeToTray === true };
}

export function notificationPrivacy(store: ReadStore | null): NotificationPrivacy {
  return effectivePrivacy(read(store, kNotificationPrivacyKey), read(store, kOlderPrivacyKey), read(store, kStreamerKey) === true);
}
