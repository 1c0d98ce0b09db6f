// Game sharing: who may see the game the user plays, and the samples that keep the published
// game current. Everything here belongs to one file connection (the attempt id while the
// server gives a file key): a new one forgets the known audience, a pending change and the
// status, and an answer for an older one changes nothing.

import { computed, signal } from "@preact/signals";
import { errorText } from "../protocol/acks";
import type { SteamAudience } from "../protocol/state";

export type { SteamAudience } from "../protocol/state";

// The published game follows the running one at this pace, whether the settings are open or not.
export const kSteamSampleMs = 8000;

export const kSteamTexts = {
  tab: "Steam",
  choice: "Показывать, во что я играю",
  help: "Если включить показ, Mervik определит игру локально на этом компьютере. Название видно выбранной аудитории, пока вы в сети с настольного Mervik.",
  playing: "Играет в ",
  noGame: "Steam сейчас не сообщает о запущенной игре.",
} as const;

export const kSteamAudiences: readonly { value: SteamAudience; label: string }[] = [
  { value: "nobody", label: "Никому" },
  { value: "friends", label: "Друзьям" },
  { value: "everyone", label: "Всем" },
];

export const kSteamMethods = ["LocalSteamSupported", "SetLocalSteamAudience", "LocalSteam"] as const;

export interface SteamHost {
  call<T>(method: string, ...args: unknown[]): Promise<T>;
  has(method: string): boolean;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export class SteamSharing {
  // The backend detects games (the tab stays hidden until it says so).
  readonly supported = signal(false);
  readonly connection = signal("");
  // As the server last announced it or accepted it; null until known.
  readonly audience = signal<SteamAudience | null>(null);
  readonly pending = signal(false);
  readonly status = signal("");
  readonly disabled = computed(() => this.connection.value === "" || this.audience.value === null || this.pending.value);

  private sampling = false;
  private timer: unknown = null;

  constructor(private readonly host: SteamHost) {}

  // Asks whether games can be detected here and starts the regular samples.
  async start(): Promise<void> {
    if (!kSteamMethods.every((m) => this.host.has(m))) return;
    let supported = false;
    try {
      supported = (await this.host.call<boolean>("LocalSteamSupported")) === true;
    } catch {
      // an answer that failed leaves the feature hidden, silently
    }
    this.supported.value = supported;
    if (!supported || this.timer !== null) return;
    this.timer = this.host.setInterval(() => void this.sample(), kSteamSampleMs);
    void this.sample();
  }

  dispose(): void {
    if (this.timer !== null) this.host.clearInterval(this.timer);
    this.timer = null;
  }

  // Every "state" (and going offline, with ""): the current file connection and the audience
  // the server announced (null when it named none of the three).
  sync(connection: string, announced: SteamAudience | null): void {
    if (connection !== this.connection.peek()) {
      this.connection.value = connection;
      this.audience.value = null;
      this.pending.value = false;
      this.status.value = "";
    }
    if (connection === "") return;
    if (announced !== null) this.audience.value = announced;
    void this.sample();
  }

  // The user's choice; ignored while the choice is disabled.
  async choose(audience: SteamAudience): Promise<void> {
    if (this.disabled.peek()) return;
    const connection = this.connection.peek();
    this.pending.value = true;
    try {
      await this.host.call("SetLocalSteamAudience", connection, audience);
      if (connection === this.connection.peek()) this.audience.value = audience;
    } catch (err) {
      if (connection === this.connection.peek()) this.status.value = errorText(err);
    } finally {
      if (connection === this.connection.peek()) this.pending.value = false;
    }
    await this.sample();
  }

  // One sample: the backend detects the game and publishes it.
  async sample(): Promise<void> {
    const connection = this.connection.peek();
    const audience = this.audience.peek();
    if (!this.supported.peek() || connection === "" || audience === null || audience === "nobody") return;
    if (this.pending.peek() || this.sampling) return;
    this.sampling = true;
    try {
      const game = await this.host.call<string>("LocalSteam", connection, true);
      if (connection !== this.connection.peek()) return;
      this.status.value = typeof game === "string" && game !== "" ? kSteamTexts.playing + game : kSteamTexts.noGame;
    } catch (err) {
      if (connection === this.connection.peek()) this.status.value = errorText(err);
    } finally {
      this.sampling = false;
    }
  }
}
