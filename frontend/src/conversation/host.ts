// What the open chat's logic takes from its surroundings: the client state, the live connection
// (the protocol and the attempt it runs on) and the ways to tell the user. Nothing here knows who
// provides them; the page passes itself, tests pass what they check.

import type { ReadonlySignal } from "@preact/signals";
import type { Bridge } from "../bridge";
import type { Feature } from "../capabilities";
import type { Command } from "../commands";
import type { Notice } from "../notice";
import type { ErrorHooks, Protocol } from "../protocol/protocol";
import type { ConnectionSession } from "../session";
import type { ClientState } from "../state/client";
import type { ConversationState } from "./state";

export interface ConversationHost {
  readonly state: ClientState;
  readonly conversation: ConversationState;
  readonly notice: Pick<Notice, "show">;
  // The protocol's "error" hooks: the controller fills in its part.
  readonly hooks: ErrorHooks;
  // The open dialogs: none open is part of the reading rule.
  readonly modals: ReadonlySignal<readonly string[]>;
  readonly dialog: ReadonlySignal<object | null>;
  // Null until the bridge is open (and without one).
  readonly protocol: Protocol | null;
  readonly session: ConnectionSession | null;
  readonly bridge: Pick<Bridge, "call"> | null;
  can(feature: Feature): boolean;
  copy(text: string, failure?: string): Promise<boolean>;
  report(error: unknown): void;
  send(command: Command): void;
}

// The part the outbox uses.
export type OutboxHost = Pick<ConversationHost, "state" | "conversation" | "notice" | "protocol" | "session">;
