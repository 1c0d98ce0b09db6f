// The page's side of the bridge to the backend: bound calls as promises that reject with the
// backend's error text, the method list for capability probing, and shell events by name.
// Messages: {"id","method","args"} → {"id","result"} | {"id","error"}; events {"event","args"}.

export type Listener = (...args: unknown[]) => void;

// The event that carries the method list, sent once when the socket opens.
export const kMethodsEvent = "methods";
// The rejection of calls that were pending when the bridge went away.
export const kBridgeLostText = "Нет связи с приложением Mervik";

interface PendingCall {
  resolve: (value: unknown) => void;
  reject: (text: string) => void;
}

export class Bridge {
  private readonly pending = new Map<number, PendingCall>();
  private readonly listeners = new Map<string, Set<Listener>>();
  private nextId = 1;
  private methodSet: ReadonlySet<string> = new Set();
  private closed = false;
  private announce!: (methods: ReadonlySet<string>) => void;

  // Resolves with the method list once it arrived, or with an empty list when the bridge closes
  // first.
  readonly ready: Promise<ReadonlySet<string>> = new Promise((resolve) => {
    this.announce = resolve;
  });

  // `send` writes one message text to the backend; the owner feeds answers to receive().
  constructor(private readonly send: (text: string) => void) {}

  get methods(): ReadonlySet<string> {
    return this.methodSet;
  }

  // Whether the backend offers `method`; false until the method list arrived.
  has(method: string): boolean {
    return this.methodSet.has(method);
  }

  get isClosed(): boolean {
    return this.closed;
  }

  // Calls `method`; resolves with its JSON result (null for none), rejects with the error text.
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
    if (this.closed) return Promise.reject(kBridgeLostText);
    const id = this.nextId++;
    let text: string;
    try {
      text = JSON.stringify({ id, method, args });
    } catch (err) {
      return Promise.reject(String(err));
    }
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
      try {
        this.send(text);
      } catch {
        this.pending.delete(id);
        reject(kBridgeLostText);
      }
    });
  }

  // Subscribes `fn` to the event `name`; the result unsubscribes.
  on(name: string, fn: Listener): () => void {
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    set.add(fn);
    return () => {
      this.listeners.get(name)?.delete(fn);
    };
  }

  // One message from the backend. Malformed messages are dropped: the page must not fail on them.
  receive(text: string): void {
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (typeof message !== "object" || message === null) return;
    const data = message as Record<string, unknown>;
    if (typeof data.event === "string") {
      const args = Array.isArray(data.args) ? data.args : [];
      if (data.event === kMethodsEvent) this.takeMethods(args[0]);
      for (const fn of [...(this.listeners.get(data.event) ?? [])]) {
        try {
          fn(...args);
        } catch (err) {
          console.error(`listener of "${data.event}" failed`, err);
        }
      }
      return;
    }
    if (typeof data.id !== "number") return;
    const call = this.pending.get(data.id);
    if (!call) return;
    this.pending.delete(data.id);
    if ("error" in data) call.reject(typeof data.error === "string" ? data.error : String(data.error));
    else call.resolve(data.result ?? null);
  }

  // The transport ended: pending and later calls reject with kBridgeLostText.
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.announce(this.methodSet);
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const call of calls) call.reject(kBridgeLostText);
  }

  private takeMethods(list: unknown): void {
    if (!Array.isArray(list)) return;
    this.methodSet = new Set(list.filter((name): name is string => typeof name === "string"));
    this.announce(this.methodSet);
  }
}

// The small part of WebSocket the bridge uses, so tests can hand in their own.
export interface SocketLike {
  send(text: string): void;
  close(): void;
  addEventListener(type: "open" | "close" | "error", fn: () => void): void;
  addEventListener(type: "message", fn: (event: { data: unknown }) => void): void;
}

export type SocketFactory = (url: string) => SocketLike;

const browserSocket: SocketFactory = (url) => new WebSocket(url);

// The address of the bridge socket of the page at `location`; null when the page was not served
// over http(s) (opened as a file), so there is no backend to ask.
export function bridgeUrl(location: { protocol: string; host: string }): string | null {
  if (location.protocol === "http:") return `ws://${location.host}/bridge`;
  if (location.protocol === "https:") return `wss://${location.host}/bridge`;
  return null;
}

// Opens the bridge at `url`. Resolves with the bridge once the method list arrived, or null when
// the socket is refused, closes first or `timeoutMs` passes.
export function openBridge(url: string, timeoutMs: number, factory: SocketFactory = browserSocket): Promise<Bridge | null> {
  return new Promise((resolve) => {
    let socket: SocketLike;
    try {
      socket = factory(url);
    } catch {
      resolve(null);
      return;
    }
    const bridge = new Bridge((text) => socket.send(text));
    let settled = false;
    const finish = (value: Bridge | null) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(value);
    };
    const timer = setTimeout(() => {
      finish(null);
      socket.close();
      bridge.close();
    }, timeoutMs);
    socket.addEventListener("message", (event) => {
      if (typeof event.data === "string") bridge.receive(event.data);
    });
    socket.addEventListener("close", () => {
      bridge.close();
      finish(null);
    });
    socket.addEventListener("error", () => finish(null));
    void bridge.ready.then(() => finish(bridge.isClosed ? null : bridge));
  });
}
