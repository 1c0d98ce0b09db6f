// Profile saves: the avatar, the description, the four privacy switches and the public id
// rotation. At most one is pending; its confirmation event resolves it, an "error" for its
// command, going offline or signing out reject it.

import type { Command } from "../commands";
import { errorText } from "./acks";
import type { EventType } from "./events";
import { kTexts } from "./texts";

// Each profile command with the event that confirms it.
export const kProfileConfirmations = {
  setAvatar: "avatarSaved",
  setAbout: "aboutSaved",
  setFriendRequestPrivacy: "friendRequestPrivacySaved",
  setLastSeenPrivacy: "lastSeenPrivacySaved",
  setPlatformPrivacy: "platformPrivacySaved",
  setReadPrivacy: "readPrivacySaved",
  rotateFriendId: "friendIdRotated",
} as const satisfies Record<string, EventType>;

export type ProfileCommand = keyof typeof kProfileConfirmations;

export function isProfileCommand(type: string): type is ProfileCommand {
  return Object.prototype.hasOwnProperty.call(kProfileConfirmations, type);
}

export interface ProfileConditions {
  online: boolean;
  // The server has avatars (the "avatars" map in "state").
  avatars: boolean;
}

interface PendingSave {
  type: ProfileCommand;
  resolve: () => void;
  reject: (text: string) => void;
}

export class ProfileSaves {
  private pending: PendingSave | null = null;

  // Sends `command` through `write` and waits for its confirmation. Rejects with the text to
  // show when the conditions are not met, the write fails or the save is rejected.
  save(command: Command, conditions: ProfileConditions, write: (command: Command) => Promise<unknown>): Promise<void> {
    const type = command.type;
    if (!isProfileCommand(type)) return Promise.reject(`not a profile command: ${type}`);
    if (!conditions.online) return Promise.reject(kTexts.profileNeedsConnection);
    if (type === "setAvatar" && !conditions.avatars) return Promise.reject(kTexts.avatarsNeedUpdate);
    if (this.pending) return Promise.reject(kTexts.profileBusy);
    return new Promise<void>((resolve, reject) => {
      const entry: PendingSave = { type, resolve, reject };
      this.pending = entry;
      write(command).catch((err: unknown) => {
        if (this.pending === entry) this.settle(errorText(err));
      });
    });
  }

  // A confirmation event arrived; resolves the pending save it belongs to. A confirmation
  // without a matching pending save does nothing.
  confirm(event: EventType): boolean {
    if (!this.pending || kProfileConfirmations[this.pending.type] !== event) return false;
    this.settle(null);
    return true;
  }

  // An "error" for `command`: rejects the pending save of that type with `text`.
  rejectFor(command: string, text: string): boolean {
    if (!this.pending || this.pending.type !== command) return false;
    this.settle(text);
    return true;
  }

  // Rejects whatever is pending with `text` (going offline, signing out).
  rejectPending(text: string): void {
    if (this.pending) this.settle(text);
  }

  get pendingType(): ProfileCommand | null {
    return this.pending?.type ?? null;
  }

  private settle(error: string | null): void {
    const entry = this.pending!;
    this.pending = null;
    if (error === null) entry.resolve();
    else entry.reject(error);
  }
}
