// The collections the picker lists: "Мои стикеры" (uploaded stickers without a pack and the
// library's links), each owned server pack, and "Часто используемые" (every sticker with a send
// count, by count). Inside a collection stickers are ordered by send count, ties in order.

import type { StickerChoice } from "../protocol/commands";
import { useCount, type StickerLibrary } from "./library";
import { catalogCollection, catalogFile, kCatalogPacks, type CatalogPack } from "./catalog";

export const kMineCollection = "mine";
export const kFrequentCollection = "frequent";

export const kCollectionTexts = {
  mine: "Мои стикеры",
  frequent: "Часто используемые",
} as const;

// An uploaded sticker of the file buffer.
export interface UploadedSticker {
  id: string;
  packId: string;
}

// A server pack of the account.
export interface OwnedPack {
  id: string;
  title: string;
  urls: string[];
  // Uploaded stickers the pack lists itself (an imported pack's are not in the own buffer).
  files?: string[];
}

export type StickerSource = { kind: "uploaded"; stickerId: string } | { kind: "link"; link: string; packId: string };

export interface PickerSticker {
  // The collection it belongs to, and its key there (uploaded id or link).
  collection: string;
  key: string;
  source: StickerSource;
}

export interface Collection {
  id: string;
  title: string;
  stickers: PickerSticker[];
}

export const packCollection = (packId: string): string => `pack:${packId}`;

export function choiceOf(sticker: PickerSticker): StickerChoice {
  return sticker.source.kind === "uploaded" ? { stickerId: sticker.source.stickerId } : { link: sticker.source.link, packId: sticker.source.packId };
}

// The collections with their stickers in collection order (empty ones included); imported
// catalogue packs come last, without the files the user hid, when the catalogue is known.
export function collections(
  library: StickerLibrary,
  uploaded: readonly UploadedSticker[],
  packs: readonly OwnedPack[],
  catalogOrigin = "",
  catalog: readonly CatalogPack[] = kCatalogPacks,
): Collection[] {
  const packIds = new Set(packs.map((p) => p.id));
  const mine: PickerSticker[] = [
    // An uploaded sticker of a pack the account no longer lists still belongs to the user.
    ...uploaded.filter((u) => u.packId === "" || !packIds.has(u.packId)).map((u) => uploadedSticker(kMineCollection, u.id)),
    ...library.stickers.map((link) => linkSticker(kMineCollection, link, "")),
  ];
  const out: Collection[] = [{ id: kMineCollection, title: kCollectionTexts.mine, stickers: mine }];
  for (const pack of packs) {
    const id = packCollection(pack.id);
    out.push({
      id,
      title: pack.title,
      stickers: [
        ...[...new Set([...uploaded.filter((u) => u.packId === pack.id).map((u) => u.id), ...(pack.files ?? [])])].map((file) => uploadedSticker(id, file)),
        ...pack.urls.map((link) => linkSticker(id, link, pack.id)),
      ],
    });
  }
  if (catalogOrigin !== "") {
    for (const pack of catalog) {
      const hidden = library.packs[pack.id];
      if (!hidden) continue;
      const id = catalogCollection(pack.id);
      out.push({ id, title: pack.title, stickers: pack.files.filter((f) => !hidden.includes(f)).map((f) => linkSticker(id, catalogFile(catalogOrigin, f), "")) });
    }
  }
  return out;
}

function uploadedSticker(collection: string, id: string): PickerSticker {
  return { collection, key: id, source: { kind: "uploaded", stickerId: id } };
}

function linkSticker(collection: string, link: string, packId: string): PickerSticker {
  return { collection, key: link, source: { kind: "link", link, packId } };
}

// Most sent first; equal counts keep their order.
export function byUse(library: StickerLibrary, stickers: readonly PickerSticker[]): PickerSticker[] {
  return stickers
    .map((s, i) => ({ s, i, n: useCount(library, s.collection, s.key) }))
    .sort((a, b) => b.n - a.n || a.i - b.i)
    .map((x) => x.s);
}

// "Часто используемые": every sticker of all collections that was sent, by count.
export function frequent(library: StickerLibrary, all: readonly Collection[]): Collection {
  const used = all.flatMap((c) => c.stickers).filter((s) => useCount(library, s.collection, s.key) > 0);
  return { id: kFrequentCollection, title: kCollectionTexts.frequent, stickers: byUse(library, used) };
}

// What the picker lists: the frequent collection first when it holds anything, then every
// collection with stickers.
export function pickerCollections(library: StickerLibrary, all: readonly Collection[]): Collection[] {
  const often = frequent(library, all);
  return [...(often.stickers.length > 0 ? [often] : []), ...all.filter((c) => c.stickers.length > 0)];
}
