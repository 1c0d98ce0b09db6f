// The server packs from `StickerPacks`, read defensively: the account's own (made or imported)
// and the friends' packs it may import.

import type { OwnedPack } from "./collections";

// An own pack with what the settings show of it.
export interface ServerPack extends OwnedPack {
  public: boolean;
  // Friend identifiers the pack is shared with.
  sharedWith: string[];
  // Imported from a friend (then `author` names them).
  imported: boolean;
  canUpdate: boolean;
  author: string;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

const texts = (v: unknown): string[] => (Array.isArray(v) ? [...new Set(v.filter((u): u is string => typeof u === "string" && u !== ""))] : []);

function readList(v: unknown, key: "owned" | "friends"): ServerPack[] {
  if (!isRecord(v) || !Array.isArray(v[key])) return [];
  const out: ServerPack[] = [];
  for (const p of v[key] as unknown[]) {
    if (!isRecord(p) || typeof p.id !== "string" || p.id === "" || out.some((o) => o.id === p.id)) continue;
    out.push({
      id: p.id,
      title: typeof p.title === "string" ? p.title : "",
      urls: texts(p.urls),
      files: isRecord(p.preview) && Array.isArray(p.preview.files) ? texts(p.preview.files.map((f) => (isRecord(f) && f.kind === "sticker" ? f.id : null))) : [],
      public: p.public === true,
      sharedWith: texts(p.sharedWith),
      imported: p.imported === true,
      canUpdate: p.canUpdate === true,
      author: typeof p.author === "string" ? p.author : "",
    });
  }
  return out;
}

export function readOwnedPacks(v: unknown): ServerPack[] {
  return readList(v, "owned");
}

// Friends' packs not yet imported.
export function readFriendPacks(v: unknown): ServerPack[] {
  const owned = new Set(readOwnedPacks(v).map((p) => p.id));
  return readList(v, "friends").filter((p) => !p.imported && !owned.has(p.id));
}

// One pack as `StickerMessagePack` answers (null or not a pack: none).
export function readPack(v: unknown): ServerPack | null {
  return readList({ owned: [v] }, "owned")[0] ?? null;
}
