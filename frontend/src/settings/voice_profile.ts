// The personal voice profile of an account: whether isolation is on and the recorded sample
// (Base64 16-bit 16 kHz). Kept apart from the preferences because the sample is large.

import type { PreferenceStore } from "./preferences";
import type { Preferences } from "./preferences";
import type { VoicePreferences } from "../voice/host";

export const kVoiceProfilePrefix = "mervik.voice.";
export const kSampleStoreFailed = "Не удалось сохранить образец голоса на этом компьютере";

export interface VoiceProfile {
  enabled: boolean;
  sample: string;
}

export const kNoVoiceProfile: VoiceProfile = { enabled: false, sample: "" };

export interface ProfileStore extends PreferenceStore {
  remove?(key: string): void;
}

// Lenient: anything but a profile with a sample text reads as none.
export function readVoiceProfile(store: PreferenceStore, account: string): VoiceProfile {
  let stored: unknown;
  try {
    stored = store.get(kVoiceProfilePrefix + account);
  } catch {
    return { ...kNoVoiceProfile };
  }
  const o = typeof stored === "object" && stored !== null ? (stored as Record<string, unknown>) : {};
  const sample = typeof o.sample === "string" ? o.sample : "";
  return { enabled: sample !== "" && o.enabled === true, sample };
}

// Throws `kSampleStoreFailed` when the store refuses; an empty sample removes the entry.
export function storeVoiceProfile(store: ProfileStore, account: string, profile: VoiceProfile): void {
  const key = kVoiceProfilePrefix + account;
  try {
    if (profile.sample === "") {
      if (store.remove) store.remove(key);
      else store.set(key, null);
    } else {
      store.set(key, { enabled: profile.enabled, sample: profile.sample });
    }
  } catch {
    throw kSampleStoreFailed;
  }
}

// What the voice session takes from the account's choices.
export function voicePreferencesOf(prefs: Preferences, profile: VoiceProfile): VoicePreferences {
  return {
    experimentalVoice: prefs.experimentalVoice,
    noise: prefs.noise,
    noiseFloor: prefs.noiseFloor,
    sensitivity: prefs.sensitivity,
    inputDevice: prefs.input,
    outputDevice: prefs.output,
    volume: prefs.volume,
    mode: prefs.talkMode,
    talkKey: { ...prefs.talkKey },
    isolationSample: profile.enabled ? profile.sample : "",
  };
}
