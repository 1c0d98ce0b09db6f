// What a picture's menus say about it besides its name: its size, and its dimensions once the
// picture has loaded.

import { formatSize } from "./sizes";

export interface PictureFacts {
  size: number;
  // 0 while the picture has not loaded.
  width: number;
  height: number;
}

export function imageDetails(image: PictureFacts): string {
  const size = formatSize(image.size);
  return image.width > 0 && image.height > 0 ? `${size} · ${image.width} × ${image.height} пикс.` : size;
}
