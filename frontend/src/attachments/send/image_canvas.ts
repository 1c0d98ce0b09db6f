// Image compression in the page: the file is decoded by an image element and drawn on a canvas
// for each size the compression loop asks for.

import type { ImageEncoding, ImageFrame, ImageSource } from "./image_plan";
import { kSendTexts } from "./texts";

function loadImage(file: Blob): Promise<{ image: HTMLImageElement; release: () => void }> {
  const url = URL.createObjectURL(file);
  const release = () => URL.revokeObjectURL(url);
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve({ image, release });
    image.onerror = () => {
      release();
      reject(kSendTexts.imageUnreadable);
    };
    image.src = url;
  });
}

function opaque(context: CanvasRenderingContext2D, width: number, height: number): boolean {
  const data = context.getImageData(0, 0, width, height).data;
  for (let i = 3; i < data.length; i += 4) if (data[i] !== 255) return false;
  return true;
}

// Decodes `file`; the caller releases the source when the loop is done.
export async function canvasImageSource(file: Blob): Promise<ImageSource & { release(): void }> {
  const { image, release } = await loadImage(file);
  const width = image.naturalWidth;
  const height = image.naturalHeight;
  if (!(width > 0 && height > 0)) {
    release();
    throw kSendTexts.imageUnreadable;
  }
  return {
    width,
    height,
    release,
    async draw(w: number, h: number): Promise<ImageFrame> {
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      const context = canvas.getContext("2d");
      if (!context) throw kSendTexts.imageUnreadable;
      context.drawImage(image, 0, 0, w, h);
      return {
        opaque: opaque(context, w, h),
        encode: (encoding: ImageEncoding) =>
          new Promise<Blob>((resolve, reject) =>
            canvas.toBlob(
              (blob) => (blob ? resolve(blob) : reject(kSendTexts.imageUnreadable)),
              encoding.type,
              encoding.type === "image/jpeg" ? encoding.quality : undefined,
            ),
          ),
      };
    },
  };
}

// The Base64 text of `blob` (without a data-URL prefix).
export async function base64Of(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(binary);
}
