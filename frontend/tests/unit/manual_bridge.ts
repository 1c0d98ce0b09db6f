// A bridge whose calls the test answers one by one, in any order.

export interface ManualCall {
  method: string;
  args: unknown[];
  resolve(value?: unknown): void;
  reject(text: string): void;
}

export class ManualBridge {
  readonly calls: ManualCall[] = [];
  constructor(private readonly methods: ReadonlySet<string> = new Set()) {}

  has(method: string): boolean {
    return this.methods.has(method);
  }

  call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      this.calls.push({ method, args, resolve: (v) => resolve(v as T), reject });
    });
  }

  // The commands written through "Send", as [attempt, type].
  sent(): [unknown, string][] {
    return this.calls
      .filter((c) => c.method === "Send")
      .map((c) => [c.args[0], (JSON.parse(c.args[1] as string) as { type: string }).type]);
  }
}

export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
