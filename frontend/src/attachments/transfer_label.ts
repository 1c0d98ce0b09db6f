// The texts of a transfer bar.

import { formatSize } from "./sizes";

export interface Transfer {
  // The file id of a download; "" for the upload.
  id: string;
  name: string;
  bytes: number;
  total: number;
  // "progress", "finished" or "canceled".
  state: string;
  clientTag: string;
  // A cancel asked for and not answered yet.
  canceling: boolean;
}

export function transferLabel(t: Pick<Transfer, "id" | "name">): string {
  const action = t.id === "" ? "Отправка" : "Скачивание";
  return t.name !== "" ? `${action} · ${t.name}` : `${action} файла`;
}

export function transferPercent(t: Pick<Transfer, "bytes" | "total">): number {
  if (t.total <= 0) return 0;
  return Math.min(100, Math.floor((t.bytes / t.total) * 100));
}

export function transferProgress(t: Pick<Transfer, "bytes" | "total">): string {
  return `${transferPercent(t)}% · ${formatSize(t.bytes)} / ${formatSize(t.total)}`;
}

// All bytes moved: it can no longer be cancelled.
export const transferComplete = (t: Pick<Transfer, "bytes" | "total">): boolean => t.total > 0 && t.bytes >= t.total;
