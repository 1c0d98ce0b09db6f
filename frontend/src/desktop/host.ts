// What the desktop features take from their surroundings: the client state, the bridge and the
// protocol once they are open, the stored choices, and the few page actions a notification click
// or a call answer leads to. The page passes itself; tests pass what they check.

import type { ReadonlySignal } from "@preact/signals";
import type { Bridge } from "../bridge";
import type { Feature } from "../capabilities";
import type { Command } from "../commands";
import type { ConversationState } from "../conversation/state";
import type { Notice } from "../notice";
import type { ErrorHooks, Protocol } from "../protocol/protocol";
import type { ConnectionSession } from "../session";
import type { ClientState } from "../state/client";
import type { PageStorage } from "../storage";

export interface DesktopHost {
  readonly state: ClientState;
  readonly conversation: Pick<ConversationState, "atEnd" | "reveal">;
  // Avatar key → image data URL.
  readonly avatarImages: ReadonlySignal<ReadonlyMap<string, string>>;
  readonly notice: Pick<Notice, "show">;
  readonly hooks: ErrorHooks;
  // Null until the bridge is open (and without one).
  readonly bridge: Pick<Bridge, "call" | "on"> | null;
  readonly protocol: Protocol | null;
  readonly session: ConnectionSession | null;
  readonly storage: PageStorage | null;
  // A chat notification clicked while offline: opened at the next live "state" of its account.
  notificationChat: { account: string; chat: string } | null;
  // One bound method (for the parts that probe what they call), and a feature by name.
  has(method: string): boolean;
  can(feature: Feature): boolean;
  openChat(id: string): void;
  send(command: Command): void;
}
