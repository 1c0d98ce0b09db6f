// Preparing a picture for a sticker: still images are cropped and shrunk in the page like chat
// images (at most 30 KiB, longest side 512); a GIF goes unchanged with the crop for the backend.

import { compressImage, type ImageEncoding, type ImageFrame, type ImageSource } from "../attachments/send/image_plan";
import { base64Of } from "../attachments/send/image_canvas";
import { fileStem, fitName } from "../attachments/send/detect";
import { cropArgument, type CropRect } from "./crop";

export const kStickerSourceMaxBytes = 31_457_280;
export const kStickerMaxBytes = 30_720;
export const kStickerMaxSide = 512;

export const kStickerImageTexts = {
  tooLarge: "Максимальный размер исходного файла — 30 МБ",
  unreadable: "Не удалось открыть изображение для стикера.",
} as const;

export interface PreparedSticker {
  name: string;
  data: string;
  crop: number[];
}

export async function isGif(file: Blob): Promise<boolean> {
  const head = new TextDecoder("latin1").decode(await file.slice(0, 6).arrayBuffer());
  return head === "GIF87a" || head === "GIF89a";
}

export function loadPicture(file: Blob): Promise<{ image: HTMLImageElement; release: () => void }> {
  const url = URL.createObjectURL(file);
  const release = () => URL.revokeObjectURL(url);
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => (image.naturalWidth > 0 && image.naturalHeight > 0 ? resolve({ image, release }) : (release(), reject(kStickerImageTexts.unreadable)));
    image.onerror = () => {
      release();
      reject(kStickerImageTexts.unreadable);
    };
    image.src = url;
  });
}

// The cropped area of a decoded picture as the compression loop draws it.
function croppedSource(image: HTMLImageElement, r: CropRect): ImageSource {
  const width = r.right - r.left;
  const height = r.bottom - r.top;
  return {
    width,
    height,
    async draw(w: number, h: number): Promise<ImageFrame> {
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      const context = canvas.getContext("2d");
      if (!context) throw kStickerImageTexts.unreadable;
      context.drawImage(image, r.left, r.top, width, height, 0, 0, w, h);
      const data = context.getImageData(0, 0, w, h).data;
      let opaque = true;
      for (let i = 3; i < data.length && opaque; i += 4) opaque = data[i] === 255;
      return {
        opaque,
        encode: (encoding: ImageEncoding) =>
          new Promise<Blob>((resolve, reject) =>
            canvas.toBlob((blob) => (blob ? resolve(blob) : reject(kStickerImageTexts.unreadable)), encoding.type, encoding.type === "image/jpeg" ? encoding.quality : undefined),
          ),
      };
    },
  };
}

// The sticker made of `file` cut to `r` (the picture's own size is `width` by `height`).
export async function prepareSticker(file: File, image: HTMLImageElement, r: CropRect): Promise<PreparedSticker> {
  if (file.size > kStickerSourceMaxBytes) throw kStickerImageTexts.tooLarge;
  const stem = fileStem(file.name) || "sticker";
  if (await isGif(file)) return { name: fitName(stem, ".gif"), data: await base64Of(file), crop: cropArgument(r, image.naturalWidth, image.naturalHeight) };
  let prepared;
  try {
    prepared = await compressImage(croppedSource(image, r), kStickerMaxBytes, kStickerMaxSide);
  } catch {
    throw kStickerImageTexts.unreadable;
  }
  return { name: fitName(stem, prepared.png ? ".png" : ".jpg"), data: await base64Of(prepared.blob), crop: [] };
}
