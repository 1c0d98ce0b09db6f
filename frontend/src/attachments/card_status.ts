// What a card without a local copy says, and whether it offers the download button. Only the
// first matching state is shown.

import { downloadsItself } from "./files";

export type CopyStatus = "available" | "unavailable" | "paused";

export interface CardFacts {
  // A file connection exists (live with files, or the local history).
  connected: boolean;
  downloading: boolean;
  // The user cancelled its download on this connection.
  paused: boolean;
  copy: CopyStatus | "";
  // Listed among the buffer's incoming files.
  incoming: boolean;
  size: number;
  // The server exchanges copies between the account's devices.
  copies: boolean;
}

export function statusLine(f: CardFacts): string {
  if (!f.connected) return f.downloading ? "Ожидает скачивания" : "";
  if (f.downloading) return "Скачивание…";
  if (f.paused || f.copy === "paused") return "Скачивание отменено";
  if (f.incoming && downloadsItself(f.size)) return "Ожидает скачивания";
  if (f.copy === "unavailable") return "Нет доступных источников";
  if (f.copy === "available") return "";
  if (f.copies) return "Проверка доступности…";
  return "Нет копии на устройстве";
}

// The download button's label, or "" when it is not offered: only without a local copy (the
// caller asks only then), nothing downloading, and the download paused or a copy offered, unless
// the file is about to arrive by itself.
export function downloadLabel(f: CardFacts): "" | "Скачать" | "Скачать снова" {
  if (!f.connected || f.downloading) return "";
  const paused = f.paused || f.copy === "paused";
  if (!paused && f.copy !== "available") return "";
  if (f.incoming && downloadsItself(f.size)) return "";
  return paused ? "Скачать снова" : "Скачать";
}
