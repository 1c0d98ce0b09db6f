// The crop frame of a sticker image: integer bounds inside the source picture, each side at least
// 4 percent of the picture (and at least one pixel). Arrow keys move the frame by 1 percent of
// the picture; with Shift they resize it from its right and bottom edges.

export interface CropRect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export const kCropTexts = {
  whole: "Добавить целиком",
  crop: "Обрезать и добавить",
  save: "Сохранить",
  skip: "Пропустить",
} as const;

export const wholeRect = (width: number, height: number): CropRect => ({ left: 0, top: 0, right: width, bottom: height });

export const isWhole = (r: CropRect, width: number, height: number): boolean => r.left === 0 && r.top === 0 && r.right === width && r.bottom === height;

// The least side of the frame along a side of `size` pixels.
export const minSide = (size: number): number => Math.max(1, Math.ceil(size * 0.04));

// One keyboard step along a side of `size` pixels.
export const keyStep = (size: number): number => Math.max(1, Math.round(size / 100));

const clamp = (v: number, lo: number, hi: number): number => Math.min(Math.max(v, lo), hi);

// The frame moved by (dx, dy), kept inside the picture with its size.
export function moved(r: CropRect, dx: number, dy: number, width: number, height: number): CropRect {
  const w = r.right - r.left;
  const h = r.bottom - r.top;
  const left = clamp(Math.round(r.left + dx), 0, width - w);
  const top = clamp(Math.round(r.top + dy), 0, height - h);
  return { left, top, right: left + w, bottom: top + h };
}

// The frame (a sound one) with its right and bottom edges moved, never below the least side nor
// out of the picture.
export function resized(r: CropRect, dw: number, dh: number, width: number, height: number): CropRect {
  const right = clamp(Math.round(r.right + dw), r.left + minSide(width), width);
  const bottom = clamp(Math.round(r.bottom + dh), r.top + minSide(height), height);
  return { ...r, right, bottom };
}

// Any frame made sound: integers, inside the picture, each side at least the least side.
export function normalised(r: CropRect, width: number, height: number): CropRect {
  const mw = Math.min(minSide(width), width);
  const mh = Math.min(minSide(height), height);
  const left = clamp(Math.round(r.left), 0, width - mw);
  const top = clamp(Math.round(r.top), 0, height - mh);
  const right = clamp(Math.round(r.right), left + mw, width);
  const bottom = clamp(Math.round(r.bottom), top + mh, height);
  return { left, top, right, bottom };
}

// The frame after a key press, or null for keys that do nothing.
export function keyed(r: CropRect, key: string, shift: boolean, width: number, height: number): CropRect | null {
  const sx = keyStep(width);
  const sy = keyStep(height);
  const delta: Record<string, [number, number]> = { ArrowLeft: [-sx, 0], ArrowRight: [sx, 0], ArrowUp: [0, -sy], ArrowDown: [0, sy] };
  const d = delta[key];
  if (!d) return null;
  return shift ? resized(r, d[0], d[1], width, height) : moved(r, d[0], d[1], width, height);
}

// The confirming button's text: re-cropping saves; a new sticker is added whole or cropped.
export function cropButtonText(r: CropRect, width: number, height: number, recrop: boolean): string {
  if (recrop) return kCropTexts.save;
  return isWhole(r, width, height) ? kCropTexts.whole : kCropTexts.crop;
}

// The crop as the backend takes it: none for the whole picture.
export const cropArgument = (r: CropRect, width: number, height: number): number[] => (isWhole(r, width, height) ? [] : [r.left, r.top, r.right, r.bottom]);
