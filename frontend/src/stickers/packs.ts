// The owned server packs from `StickerPacks`, read defensively.

import type { OwnedPack } from "./collections";

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function readOwnedPacks(v: unknown): OwnedPack[] {
  if (!isRecord(v) || !Array.isArray(v.owned)) return [];
  const out: OwnedPack[] = [];
  for (const p of v.owned) {
    if (!isRecord(p) || typeof p.id !== "string" || p.id === "" || out.some((o) => o.id === p.id)) continue;
    const urls = Array.isArray(p.urls) ? p.urls.filter((u): u is string => typeof u === "string" && u !== "") : [];
    out.push({ id: p.id, title: typeof p.title === "string" ? p.title : "", urls: [...new Set(urls)] });
  }
  return out;
}
