// The push-to-talk key. The backend watches the one bound key system-wide where it can
// (`WatchTalkKey`, edges as "mervik-talk-key" with the watcher's generation); until it answered
// true, or where it cannot, the page watches its own key and pointer events. Each change of
// binding starts a new generation, so a late edge of an older watcher changes nothing.

export interface TalkBinding {
  // KeyboardEvent.code, or "Mouse" + button index.
  code: string;
  vk: number;
  label: string;
}

export const kTalkKeyFailed = "Не удалось включить кнопку разговора";

const kOwnEvents = ["keydown", "keyup", "mousedown", "mouseup", "blur"];

export interface TalkKeyHost {
  has(method: string): boolean;
  call(method: string, ...args: unknown[]): Promise<unknown>;
  // Subscribes to a bridge event; the result unsubscribes.
  on(name: string, fn: (...args: unknown[]) => void): () => void;
  // The window the page's own watch listens to.
  target: Pick<Window, "addEventListener" | "removeEventListener">;
  notice(text: string): void;
}

export class TalkKey {
  private binding: TalkBinding | null = null;
  private generation: number;
  // The backend's events count (it answered true for the current generation).
  private backend = false;
  private stopBackend: (() => void) | null = null;
  private readonly own = (e: Event) => this.ownEvent(e);

  constructor(
    private readonly host: TalkKeyHost,
    private readonly pressed: (down: boolean) => void,
    now: number = Date.now(),
  ) {
    this.generation = now;
  }

  // Binds `binding` (null: none).
  set(binding: TalkBinding | null): void {
    if (sameBinding(binding, this.binding)) return;
    this.binding = binding;
    this.listen(binding !== null);
    const generation = ++this.generation;
    this.backend = false;
    this.pressed(false);
    if (!this.host.has("WatchTalkKey")) return;
    this.host.call("WatchTalkKey", generation, binding?.vk ?? 0).then(
      (ok) => {
        if (generation === this.generation) this.backend = ok === true;
      },
      () => {
        if (generation === this.generation && this.binding) this.host.notice(kTalkKeyFailed);
      },
    );
  }

  dispose(): void {
    this.set(null);
  }

  // Events are listened to only while a key is bound.
  private listen(on: boolean): void {
    if (on === (this.stopBackend !== null)) return;
    if (on) {
      this.stopBackend = this.host.on("mervik-talk-key", (generation, down) => {
        if (this.backend && this.binding && Number(generation) === this.generation) this.pressed(down === true);
      });
      for (const type of kOwnEvents) this.host.target.addEventListener(type, this.own, true);
    } else {
      this.stopBackend?.();
      this.stopBackend = null;
      for (const type of kOwnEvents) this.host.target.removeEventListener(type, this.own, true);
    }
  }

  private ownEvent(e: Event): void {
    if (!this.binding || this.backend) return;
    if (e.type === "blur") {
      this.pressed(false);
      return;
    }
    if (e.type === "keydown" || e.type === "keyup") {
      const key = e as KeyboardEvent;
      if (key.repeat || key.code !== this.binding.code) return;
      this.pressed(e.type === "keydown");
      return;
    }
    const pointer = e as MouseEvent;
    if ("Mouse" + pointer.button !== this.binding.code) return;
    this.pressed(e.type === "mousedown");
  }
}

function sameBinding(a: TalkBinding | null, b: TalkBinding | null): boolean {
  return a === b || (a !== null && b !== null && a.code === b.code && a.vk === b.vk);
}
