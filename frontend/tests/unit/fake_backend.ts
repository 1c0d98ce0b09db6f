// A backend for the bridge in tests: answers calls through a handler (a thrown string becomes
// the error text), records what the page sent, and emits events.

import { Bridge } from "../../src/bridge";

export type Handler = (method: string, args: unknown[]) => unknown;

export interface SentCall {
  method: string;
  args: unknown[];
}

export class FakeBackend {
  readonly sent: SentCall[] = [];
  readonly bridge: Bridge;
  // Answers held back until release(), to reorder them against events.
  private held: (() => void)[] | null = null;

  constructor(
    private handler: Handler,
    methods: string[],
  ) {
    this.bridge = new Bridge((text) => this.onSend(text));
    this.emit("methods", methods);
  }

  emit(event: string, ...args: unknown[]): void {
    this.bridge.receive(JSON.stringify({ event, args }));
  }

  hold(): void {
    this.held = [];
  }

  release(): void {
    const answers = this.held ?? [];
    this.held = null;
    for (const answer of answers) answer();
  }

  calls(method: string): unknown[][] {
    return this.sent.filter((c) => c.method === method).map((c) => c.args);
  }

  private onSend(text: string): void {
    const { id, method, args } = JSON.parse(text) as { id: number; method: string; args: unknown[] };
    this.sent.push({ method, args });
    let reply: string;
    try {
      reply = JSON.stringify({ id, result: this.handler(method, args) ?? null });
    } catch (err) {
      reply = JSON.stringify({ id, error: String(err) });
    }
    const answer = () => this.bridge.receive(reply);
    if (this.held) this.held.push(answer);
    else queueMicrotask(answer);
  }
}

// Lets queued microtasks and answers run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}
