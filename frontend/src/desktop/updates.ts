// The update controls: the running version, checks now and every five minutes, the ready
// version, restarting for it, and the restart the backend queued until the air ends.

import { computed, signal } from "@preact/signals";
import { available, type Feature } from "../capabilities";
import { isObject } from "../protocol/decode";

export const kUpdateTexts = {
  restart: "Перезапустить",
  restarting: "Перезапуск…",
  afterAir: "После эфира",
  loading: "Загружается…",
  retry: "Повторить загрузку",
  checking: "Проверяем обновления…",
  upToDate: "Установлена последняя версия.",
  restartAll: "Перезапустить окна вне эфира. Остальные перезапустятся после эфира.",
  restartThis: "Это окно перезапустится после эфира",
  panelRestart: "Перезапустить и обновить",
  packaged: "Через менеджер пакетов",
} as const;

export const kCheckIntervalMs = 5 * 60 * 1000;

export const kUpdateStateEvent = "mervik-update-state";
export const kUpdateAvailableEvent = "mervik-update-available";

export function readyText(version: string): string {
  return `Версия ${version} установится при выходе или перезапуске.`;
}

// A release exists, and the package manager that installed this program updates it.
export function packagedText(version: string): string {
  return `Доступна версия ${version}. Mervik обновляется через менеджер пакетов.`;
}

// Compares versions part by part as numbers ("1.10" is newer than "1.9"); missing parts are 0.
export function compareVersions(a: string, b: string): number {
  const pa = a.split(/[.\-+]/).map((x) => parseInt(x, 10) || 0);
  const pb = b.split(/[.\-+]/).map((x) => parseInt(x, 10) || 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

export type RailAction = "restart" | "restarting" | "afterAir" | "loading" | "retry" | "packaged";

// What the update rail button offers.
export function railAction(s: {
  ready: string;
  restarting: boolean;
  queued: boolean;
  checking: boolean;
  packaged?: string;
}): RailAction {
  if (s.restarting) return "restarting";
  if (s.queued) return "afterAir";
  if (s.ready !== "") return "restart";
  if (s.packaged) return "packaged";
  if (s.checking) return "loading";
  return "retry";
}

const kActionTexts: Record<RailAction, string> = {
  restart: kUpdateTexts.restart,
  restarting: kUpdateTexts.restarting,
  afterAir: kUpdateTexts.afterAir,
  loading: kUpdateTexts.loading,
  retry: kUpdateTexts.retry,
  packaged: kUpdateTexts.packaged,
};

export interface UpdateDeps {
  has(method: string): boolean;
  call(method: string, ...args: unknown[]): Promise<unknown>;
  notice(error: unknown): void;
  // A voice session, a call or joining one is in progress in this window.
  busy(): boolean;
}

export class UpdateControls {
  // The running version; "" when updates do not apply (the controls stay hidden).
  readonly version = signal("");
  // The downloaded version, ready to install.
  readonly ready = signal("");
  // The newest version known to exist (ready, or announced while a check runs).
  readonly available = signal("");
  // A newer release the package manager installs (this program never downloads it).
  readonly packaged = signal("");
  readonly checking = signal(false);
  readonly restarting = signal(false);
  // `ApplyUpdate` was called and has not failed: the process is restarting.
  readonly applying = signal(false);
  // The backend queued a restart for after the air.
  readonly queued = signal(false);
  // "Версия … установится при выходе или перезапуске." once a version is ready.
  readonly status = signal("");
  // The result line of a manual check.
  readonly manual = signal("");
  readonly action = computed(() =>
    railAction({
      ready: this.ready.value,
      restarting: this.restarting.value,
      queued: this.queued.value,
      checking: this.checking.value,
      packaged: this.packaged.value,
    }),
  );
  // The rail button's text; "" while no update is available.
  readonly railText = computed(() => (this.available.value === "" ? "" : `${this.available.value} · ${kActionTexts[this.action.value]}`));
  private timer: ReturnType<typeof setInterval> | null = null;
  // `ApplyUpdate` runs at most once: it restarts the process, and a failure is not retried.
  private applyTried = false;
  // A version was announced during the running check.
  private announcedInCheck = false;

  constructor(
    private readonly deps: UpdateDeps,
    private readonly intervalMs = kCheckIntervalMs,
  ) {}

  private can(feature: Feature): boolean {
    return available(feature, (m) => this.deps.has(m));
  }

  // Start-up: the version, the state, a check now and every five minutes.
  async start(): Promise<void> {
    if (!this.can("updates")) return;
    let version: unknown;
    try {
      version = await this.deps.call("UpdateVersion");
    } catch {
      return;
    }
    if (typeof version !== "string" || version === "") return;
    this.version.value = version;
    await this.readState();
    void this.check().catch(() => undefined);
    this.timer = setInterval(() => void this.check().catch(() => undefined), this.intervalMs);
  }

  dispose(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  // One check; resolves with the ready version ("" when up to date), rejects with the error.
  // A check while one runs waits for nothing and resolves with the known ready version.
  async check(): Promise<string> {
    if (this.version.value === "" || !this.can("updateCheck")) return this.ready.value;
    if (this.checking.value) return this.ready.value;
    this.checking.value = true;
    this.announcedInCheck = false;
    try {
      const result = await this.deps.call("CheckForUpdate");
      if (typeof result === "string" && result !== "") this.takeReady(result);
      // A release announced yet not downloaded: the state tells whether the package manager
      // installs it.
      else if (this.announcedInCheck && this.packaged.value === "") await this.readState();
      return this.ready.value;
    } finally {
      this.checking.value = false;
    }
  }

  // The "check" button: its progress and result as a text line.
  async checkManually(): Promise<void> {
    this.manual.value = kUpdateTexts.checking;
    try {
      const ready = await this.check();
      if (ready !== "") this.manual.value = readyText(ready);
      else if (this.packaged.value !== "") this.manual.value = packagedText(this.packaged.value);
      else this.manual.value = kUpdateTexts.upToDate;
    } catch (err) {
      this.manual.value = typeof err === "string" ? err : String(err);
    }
  }

  // The rail button: restart when ready, check again when the download failed, and say where
  // the update comes from when the package manager installs it.
  press(): void {
    const action = this.action.value;
    if (action === "restart") void this.restart();
    else if (action === "packaged") this.deps.notice(packagedText(this.packaged.value));
    else if (action === "retry") void this.check().catch((err: unknown) => this.deps.notice(err));
  }

  // "mervik-update-available": only a running check may announce a version.
  announce(version: unknown): void {
    if (!this.checking.value || typeof version !== "string" || version === "") return;
    this.announcedInCheck = true;
    if (this.available.value === "" || compareVersions(version, this.available.value) > 0) this.available.value = version;
  }

  // An update state (from `UpdateState` or "mervik-update-state").
  applyState(raw: unknown): void {
    if (!isObject(raw)) return;
    if (typeof raw.ready === "string" && raw.ready !== "") this.takeReady(raw.ready);
    if (typeof raw.restart === "string" && raw.restart !== "") this.queued.value = true;
    if (typeof raw.packaged === "string" && raw.packaged !== "") this.takePackaged(raw.packaged);
    this.applyIfIdle();
  }

  // The restart buttons: `RestartForUpdate`, then the state it left.
  async restart(): Promise<void> {
    if (this.ready.value === "" || this.restarting.value || !this.can("updateRestart")) return;
    this.restarting.value = true;
    try {
      await this.deps.call("RestartForUpdate");
      await this.readState();
    } catch (err) {
      this.deps.notice(err);
    } finally {
      this.restarting.value = false;
    }
  }

  // The title of the restart buttons.
  restartTitle(): string {
    return this.deps.busy() ? kUpdateTexts.restartThis : kUpdateTexts.restartAll;
  }

  // A queued restart runs once nothing holds the window; a failure is shown once, not retried.
  applyIfIdle(): void {
    if (!this.queued.value || this.applyTried || this.deps.busy() || !this.can("updateApply")) return;
    this.applyTried = true;
    this.applying.value = true;
    this.deps.call("ApplyUpdate").catch((err: unknown) => {
      this.applying.value = false;
      this.deps.notice(err);
    });
  }

  // A restart for an update is under way (asked for, or the process is being replaced): new
  // calls would only be cut off.
  restartInProgress(): boolean {
    return this.restarting.value || this.applying.value;
  }

  private async readState(): Promise<void> {
    if (!this.can("updateState")) return;
    try {
      this.applyState(await this.deps.call("UpdateState"));
    } catch {
      // the controls keep what they knew
    }
  }

  private takePackaged(version: string): void {
    if (this.packaged.value !== "" && compareVersions(version, this.packaged.value) <= 0) return;
    this.packaged.value = version;
    if (this.available.value === "" || compareVersions(version, this.available.value) > 0) this.available.value = version;
    this.status.value = packagedText(version);
  }

  private takeReady(version: string): void {
    if (this.ready.value !== "" && compareVersions(version, this.ready.value) <= 0) return;
    this.ready.value = version;
    if (this.available.value === "" || compareVersions(version, this.available.value) > 0) this.available.value = version;
    this.status.value = readyText(version);
  }
}
