// The voice recognition module the isolation needs: its state from the backend, the offer to
// download it and the download's progress, polled while it runs.

export type ModuleState = "ready" | "missing" | "downloading" | "error";

export interface ModuleStatus {
  state: ModuleState;
  total: number;
  received: number;
  error: string;
}

export const kModulePollMs = 350;

export function readModuleStatus(raw: unknown): ModuleStatus | null {
  if (typeof raw !== "object" || raw === null) return null;
  const o = raw as Record<string, unknown>;
  const states: ModuleState[] = ["ready", "missing", "downloading", "error"];
  const state = states.find((s) => s === o.state);
  if (!state) return null;
  const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);
  return { state, total: count(o.total), received: count(o.received), error: typeof o.error === "string" ? o.error : "" };
}

const kMegabytes = new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 1 });

// Megabytes of 10^6 bytes, at most one decimal, Russian number format.
export function megabytes(bytes: number): string {
  return kMegabytes.format(bytes / 1e6);
}

export function moduleOffer(total: number): string {
  return "Для выделения голоса скачайте модуль распознавания голоса" + (total > 0 ? " (" + megabytes(total) + " МБ)" : "") + " с сайта Mervik.";
}

export function moduleProgress(received: number, total: number): string {
  const percent = total > 0 ? Math.min(100, Math.floor((received / total) * 100)) : 0;
  return "Загрузка · " + megabytes(received) + " из " + megabytes(total) + " МБ (" + percent + "%)";
}

// The button under the offer: a first download, a retry after a failure, or reading the state
// again when even that failed.
export function moduleButton(status: ModuleStatus | null): string {
  if (status === null) return "Проверить ещё раз";
  return status.state === "error" ? "Повторить загрузку" : "Скачать";
}
