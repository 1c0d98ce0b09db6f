// The taskbar avatar: the own avatar drawn into 32 × 32 pixels and handed to the backend as a
// Base64 PNG with the own name. What is drawn where is a pure plan; the canvas only follows it.

import { available } from "../capabilities";
import { LatestRequest } from "../latest";
import { avatarColors, initials } from "../state/avatar";

export const kTaskbarSize = 32;
export const kRingColor = "#e3d8d1";

export interface TaskbarPlan {
  size: number;
  circle: { x: number; y: number; r: number; fill: string };
  text: { value: string; font: string; x: number; y: number; fill: string };
  // The centred square of the image and where it lands; null without an image.
  image: { sx: number; sy: number; sw: number; sh: number; dx: number; dy: number; dw: number; dh: number } | null;
  ring: { x: number; y: number; r: number; width: number; color: string };
}

// The drawing for `name` and, when present, an image of `image` pixels.
export function taskbarPlan(name: string, image: { width: number; height: number } | null): TaskbarPlan {
  const colors = avatarColors(name);
  const text = initials(name);
  const px = [...text].length > 1 ? 17 : 22;
  let crop: TaskbarPlan["image"] = null;
  if (image && image.width > 0 && image.height > 0) {
    const side = Math.min(image.width, image.height);
    crop = { sx: (image.width - side) / 2, sy: (image.height - side) / 2, sw: side, sh: side, dx: 1, dy: 1, dw: 30, dh: 30 };
  }
  return {
    size: kTaskbarSize,
    circle: { x: 16, y: 16, r: 15, fill: colors.background },
    text: { value: text, font: `bold ${px}px "Segoe UI"`, x: 16, y: 17, fill: colors.foreground },
    image: crop,
    ring: { x: 16, y: 16, r: 15, width: 2, color: kRingColor },
  };
}

// The part of a 2D canvas context the drawing uses.
export interface Paint {
  fillStyle: unknown;
  strokeStyle: unknown;
  lineWidth: number;
  font: string;
  textAlign: string;
  textBaseline: string;
  save(): void;
  restore(): void;
  beginPath(): void;
  arc(x: number, y: number, r: number, start: number, end: number): void;
  fill(): void;
  stroke(): void;
  clip(): void;
  fillText(text: string, x: number, y: number): void;
  drawImage(image: never, sx: number, sy: number, sw: number, sh: number, dx: number, dy: number, dw: number, dh: number): void;
}

// Follows `plan` on `ctx`; the image is clipped to the circle.
export function paintPlan(ctx: Paint, plan: TaskbarPlan, image: unknown): void {
  const { circle, text, ring } = plan;
  ctx.beginPath();
  ctx.arc(circle.x, circle.y, circle.r, 0, Math.PI * 2);
  ctx.fillStyle = circle.fill;
  ctx.fill();
  ctx.fillStyle = text.fill;
  ctx.font = text.font;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(text.value, text.x, text.y);
  if (plan.image && image) {
    const c = plan.image;
    ctx.save();
    ctx.beginPath();
    ctx.arc(circle.x, circle.y, circle.r, 0, Math.PI * 2);
    ctx.clip();
    ctx.drawImage(image as never, c.sx, c.sy, c.sw, c.sh, c.dx, c.dy, c.dw, c.dh);
    ctx.restore();
  }
  ctx.beginPath();
  ctx.arc(ring.x, ring.y, ring.r, 0, Math.PI * 2);
  ctx.strokeStyle = ring.color;
  ctx.lineWidth = ring.width;
  ctx.stroke();
}

export interface LoadedImage {
  image: unknown;
  width: number;
  height: number;
}

export interface TaskbarDeps {
  has(method: string): boolean;
  call(method: string, ...args: unknown[]): Promise<unknown>;
  // The image at `src`, or null when it does not load.
  load(src: string): Promise<LoadedImage | null>;
  // The Base64 PNG (without the data URL prefix) of the drawing, or null when nothing can draw.
  render(plan: TaskbarPlan, image: unknown): Promise<string | null>;
}

export class TaskbarAvatar {
  private readonly latest = new LatestRequest();
  private shown = "";

  constructor(private readonly deps: TaskbarDeps) {}

  // The own name or avatar image (a data URL, "" for none) changed. Only the newest request is
  // drawn; a failed one is drawn again at the next request.
  update(name: string, src: string): Promise<void> {
    const key = JSON.stringify([name, src]);
    if (key === this.shown || !available("taskbarAvatar", (m) => this.deps.has(m))) return Promise.resolve();
    this.shown = key;
    const ticket = this.latest.begin();
    return this.draw(ticket, key, name, src);
  }

  // Sign-out: whatever is pending is dropped (the page clears the avatar itself).
  clear(): void {
    this.latest.invalidate();
    this.shown = "";
  }

  private async draw(ticket: number, key: string, name: string, src: string): Promise<void> {
    const failed = () => {
      if (this.latest.isCurrent(ticket) && this.shown === key) this.shown = "";
    };
    try {
      const loaded = src !== "" ? await this.deps.load(src) : null;
      if (!this.latest.isCurrent(ticket)) return;
      const png = await this.deps.render(taskbarPlan(name, loaded), loaded?.image ?? null);
      if (!this.latest.isCurrent(ticket)) return;
      if (png === null) return failed();
      await this.deps.call("SetTaskbarAvatar", name, png);
    } catch {
      failed();
    }
  }
}

const kImageLoadMs = 10000;

// Loads an image in the page; null when it fails or takes too long.
export function loadImage(src: string): Promise<LoadedImage | null> {
  return new Promise((resolve) => {
    const img = new Image();
    const timer = setTimeout(() => resolve(null), kImageLoadMs);
    img.onload = () => {
      clearTimeout(timer);
      resolve({ image: img, width: img.naturalWidth, height: img.naturalHeight });
    };
    img.onerror = () => {
      clearTimeout(timer);
      resolve(null);
    };
    img.src = src;
  });
}

// Draws on a page canvas; null where the page has no 2D canvas.
export async function renderOnCanvas(plan: TaskbarPlan, image: unknown): Promise<string | null> {
  const canvas = document.createElement("canvas");
  canvas.width = plan.size;
  canvas.height = plan.size;
  let ctx: CanvasRenderingContext2D | null = null;
  try {
    ctx = canvas.getContext("2d");
  } catch {
    return null;
  }
  if (!ctx) return null;
  paintPlan(ctx as unknown as Paint, plan, image);
  const url = canvas.toDataURL("image/png");
  const comma = url.indexOf(",");
  return comma >= 0 ? url.slice(comma + 1) : null;
}
