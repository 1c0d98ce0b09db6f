// Reordering by dragging a row's handle: the mouse through the browser's drag and drop, touch and
// pens through pointer events. The lists do not follow new data while a drag is in progress.

import { signal } from "@preact/signals";
import { dropsAfter } from "../state/order";

export interface DragItem {
  kind: "channel" | "room";
  id: string;
  // The channel a room belongs to ("" for channels).
  channel: string;
}

export interface DropTarget {
  id: string;
  after: boolean;
}

// What a drop does; rooms only move inside their own channel.
export type DropHandler = (item: DragItem, target: DragItem, after: boolean) => void;

export class DragState {
  readonly item = signal<DragItem | null>(null);
  readonly target = signal<DropTarget | null>(null);
  private targetItem: DragItem | null = null;
  private pointer: number | null = null;

  constructor(private readonly onDrop: DropHandler) {}

  begin(item: DragItem, pointer: number | null = null): void {
    this.item.value = item;
    this.pointer = pointer;
    this.setTarget(null, false);
  }

  // Whether the dragged item may land on `target`.
  accepts(target: DragItem): boolean {
    const item = this.item.value;
    return item !== null && accepts(item, target);
  }

  // The row under the pointer (or the one dragged over) and whether the drop lands after it.
  over(target: DragItem | null, after: boolean): void {
    const item = this.item.value;
    if (!item || !target || !accepts(item, target)) return this.setTarget(null, false);
    this.setTarget(target, after);
  }

  // The pointer of a touch drag moved to (x, y): the row there becomes the target.
  moveTo(pointer: number, x: number, y: number, find: (x: number, y: number) => Element | null = elementAt): void {
    if (pointer !== this.pointer || !this.item.value) return;
    // The nearest enclosing row that takes the item: a channel dragged over one of its rooms
    // lands on the channel.
    let row = find(x, y)?.closest<HTMLElement>("[data-drag-kind]") ?? null;
    while (row) {
      const target = rowItem(row);
      if (target && this.accepts(target)) {
        const box = row.getBoundingClientRect();
        return this.over(target, dropsAfter(y, box.top, box.height));
      }
      row = row.parentElement?.closest<HTMLElement>("[data-drag-kind]") ?? null;
    }
    this.setTarget(null, false);
  }

  // Drops on `target`, or on the last target of a touch drag.
  drop(target?: DragItem, after?: boolean): void {
    const item = this.item.value;
    const to = target ?? this.targetItem;
    const lands = after ?? this.target.value?.after ?? false;
    this.end();
    if (item && to && accepts(item, to) && to.id !== item.id) this.onDrop(item, to, lands);
  }

  // The pointer that ends a touch drag.
  release(pointer: number): void {
    if (pointer === this.pointer) this.drop();
  }

  end(): void {
    this.item.value = null;
    this.pointer = null;
    this.setTarget(null, false);
  }

  private setTarget(item: DragItem | null, after: boolean): void {
    this.targetItem = item;
    const next = item ? { id: item.id, after } : null;
    const cur = this.target.value;
    if (cur?.id !== next?.id || cur?.after !== next?.after) this.target.value = next;
  }
}

function accepts(item: DragItem, target: DragItem): boolean {
  return item.kind === target.kind && item.channel === target.channel;
}

// The drag item of a row marked with data-drag-kind, data-drag-id and data-drag-channel.
export function rowItem(row: HTMLElement): DragItem | null {
  const kind = row.dataset.dragKind;
  const id = row.dataset.dragId ?? "";
  if ((kind !== "channel" && kind !== "room") || id === "") return null;
  return { kind, id, channel: row.dataset.dragChannel ?? "" };
}

function elementAt(x: number, y: number): Element | null {
  return typeof document.elementFromPoint === "function" ? document.elementFromPoint(x, y) : null;
}
