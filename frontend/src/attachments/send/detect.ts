// What kind of file the user gave: the page compresses still images, sends GIFs and everything
// else as the file itself.

const kImageExtensions = new Set(["avif", "bmp", "gif", "ico", "jpg", "jpeg", "png", "svg", "webp"]);

export interface FileLike {
  readonly name: string;
  readonly type: string;
  readonly size: number;
}

function extension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

// An image by its type, or, when it has none, by an image extension.
export function isImageFile(file: FileLike): boolean {
  if (file.type !== "") return file.type.toLowerCase().startsWith("image/");
  return kImageExtensions.has(extension(file.name));
}

// GIFs keep their animation only as files: the compressor would keep the first frame.
export function isGifFile(file: FileLike): boolean {
  if (file.type !== "") return file.type.toLowerCase() === "image/gif";
  return extension(file.name) === "gif";
}

// A still image the page compresses before sending.
export function isCompressibleImage(file: FileLike): boolean {
  return isImageFile(file) && !isGifFile(file);
}

// The name without its last extension ("" for ".png" or "").
export function fileStem(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? (dot === 0 ? "" : name) : name.slice(0, dot);
}

const encoder = new TextEncoder();

// `stem` + `suffix`, the stem shortened by whole characters until the name fits `maxBytes` of
// UTF-8.
export function fitName(stem: string, suffix: string, maxBytes = 255): string {
  const chars = [...stem];
  while (chars.length > 0 && encoder.encode(chars.join("") + suffix).length > maxBytes) chars.pop();
  return chars.join("") + suffix;
}
