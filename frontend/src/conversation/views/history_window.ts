// Which rows of the history are in the document: those near the view (with an overscan above
// and below), plus the rows that must stay drawn (a focused message, the one whose menu is open,
// a message being revealed). The rows left out are stood in for by gaps of their heights:
// measured ones where a row was drawn before, else an estimate from the row's content.

import { heightOf, rowsMeeting } from "../../views/window_engine";
import { emojiScale } from "../emoji";
import { estimateCardHeight } from "../../attachments/card_height";
import type { TimelineRow } from "../timeline";

// A history of at most this many rows ends up drawn whole (over a few frames, see
// nextOverscan): no more rows than the window of a longer one holds (the view and a view's height
// around it), and every message of the short chat stays in the document (the browser's find and
// the screen reader see it whole). A longer one keeps only its window: fewer rows to lay out and
// to take down when another history replaces it.
export const kDrawWholeRows = 30;

// A new list draws this far (px) beyond the view at first: the rows around are added after the
// first frames (nextOverscan), so the history shows as soon as the rows in view are drawn.
export const kFirstOverscanPx = 40;

// The overscan after `current` once a frame was drawn: a view's height more, up to a view's
// height for a long history, or Infinity (every row) once a short one's `total` height is covered.
export function nextOverscan(current: number, viewport: number, total: number, short: boolean): number {
  if (current === Infinity || viewport <= 0) return current;
  const next = current + viewport;
  if (short) return next >= total ? Infinity : next;
  return Math.max(current, Math.min(next, viewport));
}

// The rows to draw (indices, ascending) and the gap heights around them: gaps[k] stands before
// rows[k], gaps[rows.length] after the last one.
export interface WindowPlan {
  rows: number[];
  gaps: number[];
}

// The top of row `index` below the first row's top, from the heights of the rows above it.
export function rowTop(heights: readonly number[], index: number): number {
  return heightOf(heights, 0, index);
}

// The rows of a history with these heights that meet the view of `viewport` px whose top lies
// `offset` px below the first row's top, widened by `overscan` px on each side, with the rows of
// `keep` drawn too (wherever they are). Without a view (viewport 0) every row is drawn.
export function planWindow(heights: readonly number[], offset: number, viewport: number, overscan: number, keep: readonly number[] = []): WindowPlan {
  const n = heights.length;
  if (viewport <= 0) return { rows: Array.from({ length: n }, (_, i) => i), gaps: new Array<number>(n + 1).fill(0) };
  // A view past the end (the estimates above it were too small) still shows the last rows.
  offset = Math.min(offset, Math.max(0, rowTop(heights, n) - viewport));
  const { start, end } = rowsMeeting(heights, offset - overscan, offset + viewport + overscan);
  const drawn = new Set<number>();
  for (let i = start; i < end; i++) drawn.add(i);
  for (const k of keep) if (k >= 0 && k < n) drawn.add(k);
  const rows = [...drawn].sort((a, b) => a - b);
  const gaps: number[] = [];
  let next = 0;
  for (const r of rows) {
    gaps.push(heightOf(heights, next, r));
    next = r + 1;
  }
  gaps.push(heightOf(heights, next, n));
  return { rows, gaps };
}

// Whether two plans draw the same rows with the same gaps.
export function samePlan(a: WindowPlan, b: WindowPlan): boolean {
  if (a.rows.length !== b.rows.length || a.gaps.length !== b.gaps.length) return false;
  for (let i = 0; i < a.rows.length; i++) if (a.rows[i] !== b.rows[i]) return false;
  for (let i = 0; i < a.gaps.length; i++) if (Math.abs(a.gaps[i]! - b.gaps[i]!) >= 0.5) return false;
  return true;
}

// How far the content at row `anchor` moved down when the rows above it changed height from
// `before` to `after` (negative: up); the scroll position moves by as much to keep it in place.
export function scrollShift(before: ReadonlyMap<string, number>, after: ReadonlyMap<string, number>, keys: readonly string[], anchor: number): number {
  let shift = 0;
  for (let i = 0; i < anchor && i < keys.length; i++) {
    const key = keys[i]!;
    const a = before.get(key);
    const b = after.get(key);
    if (a !== undefined && b !== undefined) shift += b - a;
  }
  return shift;
}

// What a row's height depends on besides the width of the view: a measurement is kept under
// this key and taken again when any of it changes.
export function rowKey(row: TimelineRow): string {
  if (row.kind === "day") return `d\n${row.key}\n${row.label}`;
  const m = row.message;
  const reactions = m.reactions ? Object.entries(m.reactions.counts).filter(([, n]) => n > 0).map(([e, n]) => `${e}${n}`).join(",") : "";
  const preview = m.preview ? `${m.preview.site}\n${m.preview.title}\n${m.preview.image}` : "";
  return [
    "m",
    m.id,
    m.revision,
    m.text.length,
    row.grouped ? 1 : 0,
    row.olderFile ? 1 : 0,
    m.replyTo,
    m.quote ? `${m.quote.name}\n${m.quote.kind}` : "",
    m.forwardedFrom !== undefined ? 1 : 0,
    reactions,
    preview,
    m.poll ? 1 : 0,
    m.attachment ? 1 : 0,
    m.stickerId,
  ].join("\u0001");
}

// The parts of a message row as drawn (px, with the margins and gaps that come with them), for
// guessing the heights of rows not drawn yet: a row drawn with a larger height than guessed
// costs a second drawing before the view shows.
const kRowFrame = 41; // margin, padding, the header line and its gap
const kGroupedFrame = 2;
const kTextLine = 20.3; // 14 px at a line height of 1.45
const kEmojiLine = 14 * 1.2; // an emoji-only line at 1 em
const kForwarded = 21;
const kQuote = 47;
const kReactions = 38;
// Characters on a line of text: about 8 px each.
const kCharPx = 8;

// A guess at the height (px, with its margins) of a row never drawn at this width: its kind,
// its parts and its text's lines.
export function estimateRowHeight(row: TimelineRow, width: number): number {
  if (row.kind === "day") return 44;
  const m = row.message;
  if (m.stickerId !== "" || m.sticker) return (row.grouped ? 24 : 56) + 160;
  if (m.attachment) return (row.grouped ? kGroupedFrame : kRowFrame) + estimateCardHeight(m.attachment);
  if (m.poll) return (row.grouped ? 24 : 56) + 120;
  let height = row.grouped ? kGroupedFrame : kRowFrame;
  const scale = emojiScale(m.text);
  if (scale > 1) height += kEmojiLine * scale;
  else {
    const perLine = Math.max(16, Math.floor((width - 110) / kCharPx));
    let lines = 0;
    for (const line of m.text.split("\n")) lines += Math.max(1, Math.ceil(line.length / perLine));
    height += lines * kTextLine;
  }
  if (m.forwardedFrom !== undefined) height += kForwarded;
  if (m.replyTo !== "") height += kQuote;
  if (m.reactions && Object.values(m.reactions.counts).some((n) => n > 0)) height += kReactions;
  if (m.preview) height += (m.preview.site !== "" ? 64 : 0) + (m.preview.image !== "" ? 200 : 0);
  return height;
}
