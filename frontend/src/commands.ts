// The page's single path for commands to the server (the bound method "Send"). Commands go out
// at once, except "voice" and "hangup": those are chained, each written only after the one
// before it settled and only while the page is still online on the same connection attempt, so
// voice state changes reach the server in the order the user made them even though the bridge
// may finish calls in any order.

import type { Bridge } from "./bridge";

export const kOfflineText = "Нет соединения с сервером";

export type Command = { type: string } & Record<string, unknown>;

export interface SendState {
  // A live "state" arrived since the last connection attempt.
  online(): boolean;
  // The current connection-attempt id.
  session(): string;
}

export interface SendHooks {
  // Asked before "call" / "acceptCall" while the account is on air on another device: the
  // command to send (e.g. with "replaceVoice" added), or null when the user declined.
  confirmTransfer?(command: Command): Promise<Command | null>;
  // A restart for an update is in progress: new calls are dropped.
  restarting?(): boolean;
}

const kChained = new Set(["voice", "hangup"]);
const kCallStarts = new Set(["call", "acceptCall"]);

export class CommandSender {
  private chain: Promise<unknown> = Promise.resolve();
  private generation = 0;

  constructor(
    private readonly bridge: Pick<Bridge, "call">,
    private readonly state: SendState,
    private readonly hooks: SendHooks = {},
  ) {}

  // A new connection attempt: commands still queued in the chain are not written.
  reset(): void {
    this.generation++;
    this.chain = Promise.resolve();
  }

  // Resolves once the command was written (or deliberately not sent); rejects with the
  // backend's text, or kOfflineText when offline.
  async send(command: Command): Promise<void> {
    if (!this.state.online()) throw kOfflineText;
    const session = this.state.session();
    let out: Command | null = command;
    if (kCallStarts.has(command.type)) {
      if (this.hooks.confirmTransfer) {
        out = await this.hooks.confirmTransfer(command);
        if (!out || this.state.session() !== session) return;
      }
      if (this.hooks.restarting?.()) return;
    }
    const text = JSON.stringify(out);
    if (!kChained.has(command.type)) {
      await this.bridge.call("Send", session, text);
      return;
    }
    const generation = this.generation;
    const write = async () => {
      if (generation !== this.generation || !this.state.online() || this.state.session() !== session) return;
      await this.bridge.call("Send", session, text);
    };
    const result = this.chain.then(write, write);
    this.chain = result.catch(() => undefined);
    await result;
  }
}
