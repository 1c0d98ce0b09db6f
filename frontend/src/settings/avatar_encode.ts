// The avatar's encoding: the crop is drawn into 256 × 256 pixels and encoded as JPEG at falling
// quality until its Base64 text leaves room for the command in one 64 KiB WebSocket message.

export const kAvatarSize = 256;
export const kAvatarQualities = [0.9, 0.8, 0.7, 0.5] as const;
export const kAvatarTextLimit = 64_000;
export const kAvatarTooLarge = "Не удалось подготовить аватарку";
export const kAvatarLoading = "Дождитесь загрузки изображения";
export const kAvatarOpening = "Открываем изображение…";
export const kAvatarTypes = ["image/jpeg", "image/png", "image/webp"] as const;

// The zoom range of the crop frame, percent.
export const kZoomMin = 100;
export const kZoomMax = 400;
export const kZoomStart = 125;

// `encode` gives the Base64 text (no "data:" prefix) of the JPEG at a quality. The first quality
// whose text is short enough wins.
export function chooseAvatarText(encode: (quality: number) => string): string {
  for (const quality of kAvatarQualities) {
    const text = encode(quality);
    if (text.length < kAvatarTextLimit) return text;
  }
  throw new Error(kAvatarTooLarge);
}

// The square of the source picture the frame covers: `zoom` percent of the shorter side shrinks
// the square, `x`/`y` (0..1) place it within the room left.
export interface Crop {
  sx: number;
  sy: number;
  side: number;
}

export function cropSquare(width: number, height: number, zoom: number, x: number, y: number): Crop {
  const z = Math.min(kZoomMax, Math.max(kZoomMin, zoom));
  const side = Math.min(width, height) / (z / 100);
  const clamp = (v: number) => Math.min(1, Math.max(0, v));
  return { sx: (width - side) * clamp(x), sy: (height - side) * clamp(y), side };
}

// Draws the crop into a 256 × 256 canvas and encodes it by the quality rule.
export function encodeAvatar(image: CanvasImageSource & { width: number; height: number }, crop: Crop, doc: Document = document): string {
  const canvas = doc.createElement("canvas");
  canvas.width = kAvatarSize;
  canvas.height = kAvatarSize;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error(kAvatarTooLarge);
  ctx.drawImage(image, crop.sx, crop.sy, crop.side, crop.side, 0, 0, kAvatarSize, kAvatarSize);
  return chooseAvatarText((q) => canvas.toDataURL("image/jpeg", q).replace(/^data:[^,]*,/, ""));
}
