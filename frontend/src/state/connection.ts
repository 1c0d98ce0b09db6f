// Connection attempts: a fresh attempt id for each, the local history shown while offline, the
// reconnect backoff after a failure or the end of a connection, and the two refusals that send
// the user back to sign in.

import { available } from "../capabilities";
import { retryDelayMs } from "./backoff";
import type { ClientState } from "./client";
import { isObject, str, type Json } from "../protocol/decode";

export const kNetwork = {
  connecting: "Подключение",
  offline: "Нет связи",
  local: "Локальная история",
  online: "В сети",
  away: "Нет на месте",
} as const;

export const kPinRequired = "Требуется PIN-код";
export const kReloginRequired = "Требуется повторный вход в Mervik";

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface ConnectionHost {
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T>;
  has(method: string): boolean;
  session: { begin(): string; isCurrent(id: string): boolean; readonly id: string; deliverLocal(event: Json): void };
  state: ClientState;
  setNetwork(text: string): void;
  // A new attempt began (the page empties its voice chain, updates the sign-in panel).
  attemptStarted(nickname: string): void;
  // The server connection ended or could not be made (the page drops what needs a server).
  wentOffline(): void;
  refused(kind: "pin" | "relogin"): void;
  notice(text: string): void;
  // The chat to read back from the local history when none is open.
  lastChat(): string;
}

export class Connection {
  // Failed attempts in a row; every live "state" resets it.
  private failures = 0;
  private timer: unknown = null;

  constructor(
    private readonly host: ConnectionHost,
    private readonly timers: Timers = realTimers,
  ) {}

  get retries(): number {
    return this.failures;
  }

  get waiting(): boolean {
    return this.timer !== null;
  }

  // One connection attempt. Resolves when `Connect` settled (or the attempt was superseded).
  async attempt(nickname = ""): Promise<void> {
    this.cancelTimer();
    const { host } = this;
    const id = host.session.begin();
    host.attemptStarted(nickname);
    host.setNetwork(host.state.localSession.value !== "" ? kNetwork.local : kNetwork.connecting);
    if (!host.state.online.value && nickname === "") {
      await this.tryLocalHistory(id);
      if (!host.session.isCurrent(id)) return;
    }
    try {
      await host.call("Connect", id, nickname);
    } catch (err) {
      if (!host.session.isCurrent(id)) return;
      const text = typeof err === "string" ? err : String(err);
      if (text.includes(kPinRequired)) return host.refused("pin");
      if (text.includes(kReloginRequired)) return host.refused("relogin");
      if (this.failures === 0 && host.state.localSession.value === "") host.notice(text);
      this.goOffline();
    }
  }

  // A live "state" of the current attempt arrived.
  connected(): void {
    this.failures = 0;
    this.cancelTimer();
  }

  // The connection ended (event "offline") or the attempt failed.
  goOffline(): void {
    const { host } = this;
    if (host.state.localSession.value === "") {
      void this.tryLocalHistory(host.session.id);
      host.state.markOffline();
      host.wentOffline();
      host.setNetwork(kNetwork.offline);
    }
    this.schedule();
  }

  // Sign-out: no more attempts, the counter from the start.
  stop(): void {
    this.cancelTimer();
    this.failures = 0;
  }

  private schedule(): void {
    this.cancelTimer();
    const delay = retryDelayMs(this.failures);
    this.failures++;
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.attempt();
    }, delay);
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }

  // Reads the account's local history for attempt `id` and shows it, unless the page went
  // online, a newer attempt began, or the snapshot belongs to another account.
  private async tryLocalHistory(id: string): Promise<void> {
    const { host } = this;
    if (!available("localHistory", (m) => host.has(m)) || id === "") return;
    let snapshot: unknown;
    try {
      snapshot = await host.call("LocalHistory", "", "", "");
    } catch {
      return;
    }
    if (!isObject(snapshot)) return;
    const local = str(snapshot.localSession);
    const state = host.state;
    if (local === "" || !host.session.isCurrent(id) || state.online.value) return;
    const subject = state.subject.value;
    if (subject !== "" && str(snapshot.subject) !== subject) return;
    state.localSession.value = local;
    host.session.deliverLocal({ ...snapshot, type: "state" });
    host.setNetwork(kNetwork.local);
    const chat = state.chat.value || host.lastChat();
    if (chat === "") return;
    let history: unknown;
    try {
      history = await host.call("LocalHistory", local, chat, "");
    } catch {
      return;
    }
    if (isObject(history) && host.session.isCurrent(id) && state.localSession.value === local) {
      host.session.deliverLocal({ ...history, type: "history" });
    }
  }
}
