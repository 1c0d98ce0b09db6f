// Windowed lists: only the rows near the scroll viewport are in the document, the rest is padding
// of the same height. Where there is no layout (a viewport of height 0) every row is drawn.

import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef } from "preact/hooks";
import { heightOf, RowHeights, rowsMeeting, Settling } from "./window_engine";

// The rows [start, end) to draw and the heights (px) standing in for the rows before and after.
export interface RowWindow {
  start: number;
  end: number;
  before: number;
  after: number;
}

// Which rows of a list with these row heights (each including its gap) meet the viewport of
// `viewport` px whose top lies `offset` px below the list's top, widened by `overscan` rows on
// each side and always including row `keep` (a focused or dragged row; -1 for none). A list more
// than a viewport away from the view draws no rows (but the kept one).
export function rowWindow(heights: readonly number[], offset: number, viewport: number, overscan: number, keep = -1): RowWindow {
  const n = heights.length;
  if (viewport <= 0) return { start: 0, end: n, before: 0, after: 0 };
  const meeting = rowsMeeting(heights, offset, offset + viewport);
  let { start, end } = meeting;
  if (start > end) start = end;
  const far = offset + 2 * viewport <= 0 || (end === n && meeting.endTop <= offset - viewport);
  if (!far) {
    start = Math.max(0, start - overscan);
    end = Math.min(n, end + overscan);
  }
  if (keep >= 0 && keep < n) {
    start = Math.min(start, keep);
    end = Math.max(end, keep + 1);
  }
  return { start, end, before: heightOf(heights, 0, start), after: heightOf(heights, end, n) };
}

export const kOverscan = 4;

// Whether the rows drawn (`drawn`) must be drawn again for this viewport: the drawn rows stand
// at the wrong place (the heights before them changed), fewer than half the overscan is left
// drawn beyond the view on a side, or many more rows are drawn than the view needs (over
// `overscan` beyond its own overscan on a side). A window that still serves is kept: new
// measurements alone do not cost another render (only a slightly wrong space after the rows
// until the next one), and scrolling draws again every few rows, not at every row.
export function windowStale(drawn: RowWindow, heights: readonly number[], offset: number, viewport: number, overscan: number, keep = -1): boolean {
  if (drawn.end > heights.length || drawn.start > drawn.end) return true;
  if (heightOf(heights, 0, drawn.start) !== drawn.before) return true;
  const need = rowWindow(heights, offset, viewport, Math.ceil(overscan / 2), keep);
  if (need.start < need.end && (need.start < drawn.start || need.end > drawn.end)) return true;
  const want = rowWindow(heights, offset, viewport, overscan, keep);
  return drawn.start < want.start - overscan || drawn.end > want.end + overscan;
}

// Lists stacked one under another in one scroller (the groups of the friends view). A list's
// place in the scroller is read after each layout; a list above it that grows or shrinks in a
// render moves it before that, so each list reports how its height changed since the last
// layout, and the lists below it take that into account in the same render.
export class ListStack {
  private readonly growth = new Map<string, number>();

  // `order`: the lists' ids from top to bottom.
  constructor(private readonly order: readonly string[]) {}

  // How far list `id` moved down since the last layout, by the lists above it.
  shiftOf(id: string): number {
    let shift = 0;
    for (const other of this.order) {
      if (other === id) break;
      shift += this.growth.get(other) ?? 0;
    }
    return shift;
  }

  setGrowth(id: string, growth: number): void {
    this.growth.set(id, growth);
  }
}

function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let node: HTMLElement | null = el; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll") return node;
  }
  return null;
}

// Where the viewport of `scroller` lies relative to the top of `list`.
function viewOf(list: HTMLElement, scroller: HTMLElement): { offset: number; viewport: number } {
  const viewport = scroller.clientHeight;
  if (viewport <= 0) return { offset: 0, viewport: 0 };
  if (scroller === list) return { offset: list.scrollTop, viewport };
  return { offset: scroller.getBoundingClientRect().top - list.getBoundingClientRect().top, viewport };
}

// A component's redraw, and `settle`: draws again when the window drawn went stale, unless the
// drawings right after drawing keep asking for more.
function useRedraw(): { redraw: () => void; settle: (stale: boolean, fromLayout: boolean) => void } {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const settling = useMemo(() => new Settling(), []);
  const redraw = () => bump(0);
  const settle = (stale: boolean, fromLayout: boolean) => {
    if (settling.drawAgain(stale, fromLayout)) redraw();
  };
  return { redraw, settle };
}

// Calls `update` at most once a frame while the element `target` gives scrolls or the window
// resizes (`target` is read once, after the first drawing).
function useFrameUpdates(target: () => HTMLElement | null, update: () => void): void {
  useEffect(() => {
    let frame = 0;
    const onScroll = () => {
      if (frame !== 0) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        update();
      });
    };
    const el = target();
    el?.addEventListener("scroll", onScroll, { passive: true });
    window.addEventListener("resize", onScroll);
    return () => {
      cancelAnimationFrame(frame);
      el?.removeEventListener("scroll", onScroll);
      window.removeEventListener("resize", onScroll);
    };
  }, []);
}

// The key of the drawn row holding `target` ("" for none): the list's element children are the
// rows of `keys` from `start` on.
function drawnKeyOf(list: HTMLElement | null, start: number, keys: readonly string[], target: EventTarget | null): string {
  if (!list || !(target instanceof Node)) return "";
  for (let j = 0; j < list.children.length; j++) {
    if (list.children[j]!.contains(target)) return keys[start + j] ?? "";
  }
  return "";
}

// Focus handlers for a windowed list: `focused` holds the key of the row focus is in, so that
// row stays drawn while the list scrolls.
function focusKeeper(listRef: RefObject<HTMLElement>, focused: { current: string }, keyOf: (target: EventTarget | null) => string) {
  return {
    onFocusIn: (e: FocusEvent) => {
      focused.current = keyOf(e.target);
    },
    onFocusOut: (e: FocusEvent) => {
      if (!listRef.current?.contains(e.relatedTarget as Node | null)) focused.current = "";
    },
  };
}

export interface RowWindowOptions {
  // A row's stable key; its shape (e.g. expanded or not) belongs in it, since heights are kept by key.
  keys: readonly string[];
  // The height (px, with its gap) of a row not measured yet.
  estimate: (index: number) => number;
  // The space below each row (gap or margin) that offsetHeight does not include.
  gap: number;
  // A row that must stay drawn (-1 for none), e.g. the one being dragged.
  keep?: number;
  // The stack of lists this one belongs to, and its id there.
  stack?: { lists: ListStack; id: string };
}

export interface WindowedList extends RowWindow {
  // Scrolls row `index` into view and focuses it (through `focus`) once it is drawn.
  reveal: (index: number, focus: (row: HTMLElement) => void) => void;
  // For the list element: keeps a focused row drawn while its list scrolls.
  onFocusIn: (e: FocusEvent) => void;
  onFocusOut: (e: FocusEvent) => void;
}

// The rows of `listRef`'s list to draw now; the list's element children must be exactly the
// drawn rows, in order. Heights are kept per key, measured whenever a row is drawn.
export function useRowWindow(listRef: RefObject<HTMLElement>, options: RowWindowOptions): WindowedList {
  const { keys, estimate, gap } = options;
  const measured = useRef(new RowHeights());
  const scroller = useRef<HTMLElement | null>(null);
  // Until the list is laid out, guess it starts at the top of a window-sized viewport; without a
  // layout (height 0) every row is drawn.
  const view = useRef({ offset: 0, viewport: typeof window === "undefined" ? 0 : window.innerHeight });
  const focused = useRef("");
  const pendingFocus = useRef<{ key: string; focus: (row: HTMLElement) => void } | null>(null);
  const { redraw, settle } = useRedraw();

  const heightsOf = (k: readonly string[]) => measured.current.of(k, (i) => latest.current.estimate(i));
  const heights = measured.current.of(keys, estimate);
  const keepIndex = () => {
    if (options.keep !== undefined && options.keep >= 0) return options.keep;
    return focused.current === "" ? -1 : keys.indexOf(focused.current);
  };
  // The list's height at the last layout, for the lists stacked below it.
  const laidOut = useRef(0);
  const stack = options.stack;
  const offset = view.current.offset - (stack ? stack.lists.shiftOf(stack.id) : 0);
  const win = rowWindow(heights, offset, view.current.viewport, kOverscan, keepIndex());
  if (stack) stack.lists.setGrowth(stack.id, heights.reduce((a, b) => a + b, 0) - laidOut.current);
  const latest = useRef({ heights, win, keys, keepIndex, estimate });
  latest.current = { heights, win, keys, keepIndex, estimate };

  // Re-reads the viewport; draws again when the rows drawn no longer serve it.
  const update = (fromLayout: boolean) => {
    const list = listRef.current;
    if (!list) return;
    if (!scroller.current || !scroller.current.contains(list)) scroller.current = scrollParent(list);
    const v = scroller.current ? viewOf(list, scroller.current) : { offset: 0, viewport: 0 };
    view.current = v;
    const { keys: k, win: w, keepIndex: keepAt } = latest.current;
    const h = heightsOf(k);
    laidOut.current = h.reduce((a, b) => a + b, 0);
    options.stack?.lists.setGrowth(options.stack.id, 0);
    settle(windowStale(w, h, v.offset, v.viewport, kOverscan, keepAt()), fromLayout);
  };

  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    // Measure the drawn rows (a row's height depends on its own content only); a new height
    // changes the spacers.
    const rows = list.children;
    const { win: w, keys: k } = latest.current;
    for (let j = 0; j < rows.length && w.start + j < w.end; j++) {
      const key = k[w.start + j]!;
      const height = (rows[j] as HTMLElement).offsetHeight;
      if (height <= 0) continue;
      const pitch = height + gap;
      measured.current.set(key, pitch);
    }
    const pending = pendingFocus.current;
    if (pending) {
      const index = k.indexOf(pending.key);
      const row = index >= w.start && index < w.end ? (rows[index - w.start] as HTMLElement | undefined) : undefined;
      if (row) {
        pendingFocus.current = null;
        pending.focus(row);
      }
    }
    update(true);
  });

  useFrameUpdates(
    () => (listRef.current ? (scroller.current ?? scrollParent(listRef.current)) : null),
    () => update(false),
  );

  const reveal = (index: number, focus: (row: HTMLElement) => void) => {
    const list = listRef.current;
    const { heights: h, keys: k } = latest.current;
    if (!list || index < 0 || index >= k.length) return;
    pendingFocus.current = { key: k[index]!, focus };
    const s = scroller.current;
    if (s && view.current.viewport > 0) {
      const top = heightOf(h, 0, index);
      const bottom = top + h[index]!;
      const v = viewOf(list, s);
      if (top < v.offset) s.scrollTop -= v.offset - top;
      else if (bottom > v.offset + v.viewport) s.scrollTop += bottom - (v.offset + v.viewport);
      view.current = viewOf(list, s);
    }
    focused.current = k[index]!;
    redraw();
  };

  return {
    ...win,
    reveal,
    ...focusKeeper(listRef, focused, (target) => drawnKeyOf(listRef.current, latest.current.win.start, latest.current.keys, target)),
  };
}

// The same as two custom properties ("--rows-before", "--rows-after"), for a list that is its own
// scroller: padding would count toward the least height of a flex item, so such a list draws the
// space with pseudo-elements sized by these instead.
export function spacerVariables(win: RowWindow): Record<string, string> | undefined {
  if (win.before === 0 && win.after === 0) return undefined;
  return { "--rows-before": `${win.before}px`, "--rows-after": `${win.after}px` };
}

// The list's padding standing in for the rows not drawn (none where every row is drawn).
export function spacerStyle(win: RowWindow, bottomPad = 0): Record<string, string> | undefined {
  if (win.before === 0 && win.after === 0) return undefined;
  return { paddingTop: `${win.before}px`, paddingBottom: `${win.after + bottomPad}px` };
}

// The cells [start, end) of a grid to draw and the heights (px) standing in for the lines of
// cells before and after them.
export interface GridWindow {
  start: number;
  end: number;
  before: number;
  after: number;
}

// A wrapping grid of equal cells (`columns` to a line, lines `pitch` px apart) windowed like a
// list of its lines. `keep` is a cell that must stay drawn (-1 for none); the lines between it and
// the view are drawn too, so every cell keeps its place in the grid.
export function gridWindow(count: number, columns: number, pitch: number, offset: number, viewport: number, overscan: number, keep = -1): GridWindow {
  if (columns <= 0 || pitch <= 0) return { start: 0, end: count, before: 0, after: 0 };
  const { heights, keepLine } = gridLines(count, columns, pitch, keep);
  const w = rowWindow(heights, offset, viewport, overscan, keepLine);
  return { start: w.start * columns, end: Math.min(count, w.end * columns), before: w.before, after: w.after };
}

// A grid's lines as rows of a list: their heights, and the line of cell `keep` (-1 for none).
function gridLines(count: number, columns: number, pitch: number, keep: number): { heights: number[]; keepLine: number } {
  const heights = Array.from({ length: Math.ceil(count / columns) }, () => pitch);
  return { heights, keepLine: keep >= 0 && keep < count ? Math.floor(keep / columns) : -1 };
}

export const kGridOverscan = 1;

// `windowStale` for a grid window: whether the cells drawn must be drawn again for this shape.
export function gridStale(drawn: GridWindow, count: number, shape: { columns: number; pitch: number; offset: number; viewport: number }, overscan: number, keep = -1): boolean {
  const { columns, pitch } = shape;
  if (columns <= 0 || pitch <= 0) return drawn.start !== 0 || drawn.end !== count;
  // Drawn cells must be whole lines from the start of one (the last line may be short).
  if (drawn.start % columns !== 0 || (drawn.end % columns !== 0 && drawn.end !== count)) return true;
  const { heights, keepLine } = gridLines(count, columns, pitch, keep);
  const window = { start: drawn.start / columns, end: Math.ceil(drawn.end / columns), before: drawn.before, after: drawn.after };
  return windowStale(window, heights, shape.offset, shape.viewport, overscan, keepLine);
}

// The cells of `listRef`'s grid to draw now, one per key. `scrollerRef` is the element that scrolls
// it; the list's element children must be exactly the drawn cells, `gap` apart. The grid's shape
// (cells per line, line pitch) is read from the drawn cells and the list's width. A focused cell
// stays drawn (by key) while the grid scrolls or reorders.
export function useGridWindow(scrollerRef: RefObject<HTMLElement>, listRef: RefObject<HTMLElement>, keys: readonly string[], gap: number): GridWindow & {
  onFocusIn: (e: FocusEvent) => void;
  onFocusOut: (e: FocusEvent) => void;
} {
  // No layout until measured: every cell is drawn.
  const shape = useRef({ columns: 0, pitch: 0, offset: 0, viewport: 0 });
  const focused = useRef("");
  const { settle } = useRedraw();
  const keep = () => (focused.current === "" ? -1 : latest.current.keys.indexOf(focused.current));
  const latest = useRef({ win: { start: 0, end: 0, before: 0, after: 0 }, keys });
  latest.current.keys = keys;
  const { columns, pitch, offset, viewport } = shape.current;
  const win = gridWindow(keys.length, columns, pitch, offset, viewport, kGridOverscan, keep());
  latest.current.win = win;
  const limit = useRef<number | undefined>(undefined);

  const update = (fromLayout: boolean) => {
    const scroller = scrollerRef.current;
    const list = listRef.current;
    if (!scroller || !list) return;
    const cell = list.firstElementChild as HTMLElement | null;
    if (!cell || scroller.clientHeight <= 0) return;
    // The scroller grows with its cells up to its greatest height: the window is made for that
    // height, so more cells do not call for another render.
    if (limit.current === undefined) limit.current = parseFloat(getComputedStyle(scroller).maxHeight);
    const viewport = Number.isFinite(limit.current) ? Math.max(scroller.clientHeight, limit.current) : scroller.clientHeight;
    const width = cell.offsetWidth + gap;
    const columns = Math.max(1, Math.floor((list.clientWidth + gap) / width));
    const next = { columns, pitch: cell.offsetHeight + gap, offset: scroller.scrollTop, viewport };
    shape.current = next;
    const { win: w, keys: k } = latest.current;
    settle(gridStale(w, k.length, next, kGridOverscan, keep()), fromLayout);
  };

  useLayoutEffect(() => update(true));
  useFrameUpdates(
    () => scrollerRef.current,
    () => update(false),
  );

  return {
    ...win,
    ...focusKeeper(listRef, focused, (target) => drawnKeyOf(listRef.current, latest.current.win.start, latest.current.keys, target)),
  };
}
