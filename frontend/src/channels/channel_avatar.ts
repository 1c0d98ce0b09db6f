// A channel picture from an image file: the centred square drawn into 256 × 256 pixels and
// encoded as JPEG at the first quality whose Base64 text fits one WebSocket message.

export const kAvatarSide = 256;
export const kAvatarQualities = [0.9, 0.8, 0.7, 0.5] as const;
// Base64 characters; the command around it must still fit into 64 KiB.
export const kAvatarMaxChars = 64000;
export const kAvatarTypes = ["image/jpeg", "image/png", "image/webp"] as const;
export const kAvatarFailed = "Не удалось подготовить аватарку";

// The largest centred square of a `width` × `height` picture.
export function centredSquare(width: number, height: number): { sx: number; sy: number; side: number } {
  const side = Math.min(width, height);
  return { sx: (width - side) / 2, sy: (height - side) / 2, side };
}

// The Base64 text of the first quality that fits; rejects with kAvatarFailed when none does.
export async function fitAvatar(encode: (quality: number) => Promise<string | null>): Promise<string> {
  for (const quality of kAvatarQualities) {
    const text = await encode(quality);
    if (text !== null && text !== "" && text.length < kAvatarMaxChars) return text;
  }
  throw kAvatarFailed;
}

export type AvatarEncoder = (file: File) => Promise<string>;

// Decodes `file` in the page and encodes its centred square; rejects with the text to show.
export const encodeAvatarFile: AvatarEncoder = async (file) => {
  if (!(kAvatarTypes as readonly string[]).includes(file.type)) throw kAvatarFailed;
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw kAvatarFailed;
  }
  const canvas = document.createElement("canvas");
  canvas.width = kAvatarSide;
  canvas.height = kAvatarSide;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw kAvatarFailed;
  const { sx, sy, side } = centredSquare(bitmap.width, bitmap.height);
  ctx.drawImage(bitmap, sx, sy, side, side, 0, 0, kAvatarSide, kAvatarSide);
  bitmap.close();
  return fitAvatar(async (quality) => {
    const url = canvas.toDataURL("image/jpeg", quality);
    const comma = url.indexOf(",");
    return url.startsWith("data:image/jpeg") && comma >= 0 ? url.slice(comma + 1) : null;
  });
};
