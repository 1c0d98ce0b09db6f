// The account's sticker library in the browser storage: links saved without a server pack,
// imported catalogue packs with the files the user hid, and how often each sticker was sent.
// Anything malformed is dropped on reading; an older plain list of links is read as "stickers".

export const kLibraryKeyPrefix = "mervik.stickers.";

export interface StickerLibrary {
  stickers: string[];
  // Catalogue pack id → the files the user removed; presence means the pack is imported.
  packs: Record<string, string[]>;
  // JSON text of [collection id, sticker key] → a positive send count.
  usage: Record<string, number>;
}

export const libraryKey = (account: string): string => kLibraryKeyPrefix + account;

export function emptyLibrary(): StickerLibrary {
  return { stickers: [], packs: {}, usage: {} };
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function texts(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const item of v) if (typeof item === "string" && item !== "" && !out.includes(item)) out.push(item);
  return out;
}

// The usage key of one sticker.
export function usageKey(collection: string, sticker: string): string {
  return JSON.stringify([collection, sticker]);
}

function validUsageKey(key: string): boolean {
  try {
    const v: unknown = JSON.parse(key);
    return Array.isArray(v) && v.length === 2 && v.every((p) => typeof p === "string" && p !== "");
  } catch {
    return false;
  }
}

export function readLibrary(v: unknown): StickerLibrary {
  if (Array.isArray(v)) return { ...emptyLibrary(), stickers: texts(v) };
  if (!isRecord(v)) return emptyLibrary();
  const packs: Record<string, string[]> = {};
  if (isRecord(v.packs)) for (const [id, hidden] of Object.entries(v.packs)) if (id !== "" && Array.isArray(hidden)) packs[id] = texts(hidden);
  const usage: Record<string, number> = {};
  if (isRecord(v.usage))
    for (const [key, count] of Object.entries(v.usage))
      if (typeof count === "number" && Number.isInteger(count) && count > 0 && validUsageKey(key)) usage[key] = count;
  return { stickers: texts(v.stickers), packs, usage };
}

export function useCount(library: StickerLibrary, collection: string, sticker: string): number {
  return library.usage[usageKey(collection, sticker)] ?? 0;
}

// The library after one more successful send of the sticker.
export function counted(library: StickerLibrary, collection: string, sticker: string): StickerLibrary {
  const key = usageKey(collection, sticker);
  return { ...library, usage: { ...library.usage, [key]: (library.usage[key] ?? 0) + 1 } };
}

export function withLink(library: StickerLibrary, link: string): StickerLibrary {
  return library.stickers.includes(link) ? library : { ...library, stickers: [...library.stickers, link] };
}

export function withoutLink(library: StickerLibrary, link: string): StickerLibrary {
  return { ...library, stickers: library.stickers.filter((s) => s !== link) };
}

// A catalogue pack imported (nothing hidden), or its files hidden.
export function withCatalogPack(library: StickerLibrary, packId: string, hidden: readonly string[] = []): StickerLibrary {
  return { ...library, packs: { ...library.packs, [packId]: [...new Set(hidden)] } };
}

export function withoutCatalogPack(library: StickerLibrary, packId: string): StickerLibrary {
  const packs = { ...library.packs };
  delete packs[packId];
  return { ...library, packs };
}
