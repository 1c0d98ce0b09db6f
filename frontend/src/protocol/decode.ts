// Lenient readers for fields of server JSON: a field of the wrong type reads as absent, so a
// malformed event can never break the page's state.

export type Json = Record<string, unknown>;

export function isObject(value: unknown): value is Json {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function obj(value: unknown): Json {
  return isObject(value) ? value : {};
}

export function str(value: unknown, fallback = ""): string {
  return typeof value === "string" ? value : fallback;
}

export function optStr(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

export function bool(value: unknown): boolean {
  return value === true;
}

export function optBool(value: unknown): boolean | undefined {
  return typeof value === "boolean" ? value : undefined;
}

export function optNum(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

export function optInt(value: unknown): number | undefined {
  return typeof value === "number" && Number.isInteger(value) ? value : undefined;
}

export function list<T>(value: unknown, item: (raw: unknown) => T | null): T[] {
  if (!Array.isArray(value)) return [];
  const out: T[] = [];
  for (const raw of value) {
    const decoded = item(raw);
    if (decoded !== null) out.push(decoded);
  }
  return out;
}

export function strings(value: unknown): string[] {
  return list(value, (v) => (typeof v === "string" ? v : null));
}

// A JSON object whose values all pass `item`; other entries are dropped.
export function dict<T>(value: unknown, item: (raw: unknown) => T | null): Record<string, T> {
  const out: Record<string, T> = {};
  if (!isObject(value)) return out;
  for (const [key, raw] of Object.entries(value)) {
    const decoded = item(raw);
    if (decoded !== null) out[key] = decoded;
  }
  return out;
}

export function strOrNull(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

export function boolOrNull(v: unknown): boolean | null {
  return typeof v === "boolean" ? v : null;
}
