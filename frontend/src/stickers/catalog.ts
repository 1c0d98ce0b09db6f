// The outside sticker catalogue's packs the page offers: complete packs of animated PNGs under
// the catalogue's "/files/", with thumbnails under "/thumbs/". Importing one is local (the
// library's "packs"), and the pictures come through the backend's catalogue relay.

export interface CatalogPack {
  id: string;
  title: string;
  files: readonly string[];
}

export const kCatalogPacks: readonly CatalogPack[] = [
  { id: "mervik-weather", title: "Погода", files: ["sticker-mervik-sun-v1", "sticker-mervik-rain-v1", "sticker-mervik-snow-v1"] },
  { id: "mervik-feelings", title: "Чувства", files: ["sticker-mervik-heart-v1", "sticker-mervik-wave-v2", "sticker-mervik-party-v3"] },
  { id: "mervik-animals", title: "Звери", files: ["sticker-mervik-cat-v1", "sticker-mervik-dog-v1", "sticker-mervik-fox-v1"] },
  { id: "mervik-answers", title: "Ответы", files: ["sticker-mervik-ok-v1", "sticker-mervik-no-v1", "sticker-mervik-leaf-v1"] },
];

export const catalogCollection = (packId: string): string => `catalog:${packId}`;

// The catalogue's origin from its host as the backend relays it ("" = no catalogue).
export function catalogOrigin(host: unknown): string {
  return typeof host === "string" && /^[a-z0-9.-]{1,253}$/.test(host) ? `https://${host}` : "";
}

export const catalogFile = (origin: string, name: string): string => `${origin}/files/${name}.apng`;
export const catalogThumb = (origin: string, name: string): string => `${origin}/thumbs/${name}.webp`;

// The file name of a catalogue link of `origin`, or "" for any other link.
export function catalogName(origin: string, link: string): string {
  const prefix = `${origin}/files/`;
  return origin !== "" && link.startsWith(prefix) && link.endsWith(".apng") ? link.slice(prefix.length, -".apng".length) : "";
}
