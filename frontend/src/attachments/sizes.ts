// File sizes as the page shows them: powers of 1,024 in Б, КБ, МБ, ГБ, ТБ with at most two
// decimals in the Russian number format ("1,5 МБ"), and the limits every attachment path checks.

export const kDocumentLimit = 104_857_600; // 100 MiB
export const kCompressionSourceLimit = 31_457_280; // 30 MiB
export const kAutomaticDownloadLimit = 31_457_280; // incoming files up to this size arrive by themselves

const units = ["Б", "КБ", "МБ", "ГБ", "ТБ"] as const;
const number = new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 2, useGrouping: false });

export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return `0 ${units[0]}`;
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  // Rounding to two decimals can reach 1024 ("1024 КБ"); show the next unit instead.
  if (unit < units.length - 1 && Math.round(value * 100) / 100 >= 1024) {
    value /= 1024;
    unit++;
  }
  return `${number.format(value)} ${units[unit]}`;
}
