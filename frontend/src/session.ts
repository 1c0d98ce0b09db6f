// The connection attempt the page is on, and the routing of the backend's "mervik" events: each
// event carries the id of the attempt that produced it, and only events of the current attempt
// reach the page; late events of an earlier connection are dropped.

import type { Bridge } from "./bridge";

export const kMervikEvent = "mervik";

export type ServerEvent = Record<string, unknown>;
// `local` marks objects read from the local history rather than received from the server.
export type ServerEventHandler = (event: ServerEvent, local: boolean) => void;

function randomId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  // Pages outside a secure context lack randomUUID; the id only has to be fresh.
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export class ConnectionSession {
  private current = "";
  private readonly unsubscribe: () => void;

  constructor(
    bridge: Pick<Bridge, "on">,
    private readonly handler: ServerEventHandler,
    private readonly makeId: () => string = randomId,
  ) {
    this.unsubscribe = bridge.on(kMervikEvent, (id, event) => this.route(id, event));
  }

  // The current connection-attempt id; "" when there is no connection.
  get id(): string {
    return this.current;
  }

  // Starts a new connection attempt: a fresh id, so every event of earlier attempts is dropped.
  begin(): string {
    this.current = this.makeId();
    return this.current;
  }

  // No connection any more (sign-out): every event is dropped until the next begin().
  end(): void {
    this.current = "";
  }

  // Whether a result made for attempt `id` still belongs to the current attempt.
  isCurrent(id: string): boolean {
    return id !== "" && id === this.current;
  }

  // Hands an object read from the local history to the same handler, marked local.
  deliverLocal(event: ServerEvent): void {
    this.handler(event, true);
  }

  dispose(): void {
    this.unsubscribe();
  }

  private route(id: unknown, event: unknown): void {
    if (typeof id !== "string" || !this.isCurrent(id)) return;
    if (typeof event !== "object" || event === null || Array.isArray(event)) return;
    this.handler(event as ServerEvent, false);
  }
}
