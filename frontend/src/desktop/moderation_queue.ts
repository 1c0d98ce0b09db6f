// Moderation notices wait in a queue and are shown one after another in one dialog.

import { signal } from "@preact/signals";
import type { ModerationNotice } from "../protocol/moderation";

const kLongFormat = new Intl.DateTimeFormat("ru", { dateStyle: "long", timeStyle: "short" });

// A time as long Russian date and time ("20 декабря 2026 г. в 10:05"), in the local time zone
// unless `timeZone` names one; "" for a missing or unreadable time.
export function longTime(iso: string, timeZone?: string): string {
  if (iso === "") return "";
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return "";
  const format = timeZone ? new Intl.DateTimeFormat("ru", { dateStyle: "long", timeStyle: "short", timeZone }) : kLongFormat;
  return format.format(new Date(t));
}

export class ModerationQueue {
  // The notices not yet dismissed; the first is the one on screen.
  readonly notices = signal<readonly ModerationNotice[]>([]);

  push(notice: ModerationNotice): void {
    this.notices.value = [...this.notices.value, notice];
  }

  // The notice on screen was read: the next one follows.
  next(): void {
    this.notices.value = this.notices.value.slice(1);
  }

  clear(): void {
    if (this.notices.value.length > 0) this.notices.value = [];
  }
}
