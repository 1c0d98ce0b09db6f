// Windowed lists: only the rows near the scroll viewport are in the document, the rest is padding
// of the same height. Where there is no layout (a viewport of height 0) every row is drawn.

import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useReducer, useRef } from "preact/hooks";

// The rows [start, end) to draw and the heights (px) standing in for the rows before and after.
export interface RowWindow {
  start: number;
  end: number;
  before: number;
  after: number;
}

// Which rows of a list with these row heights (each including its gap) meet the viewport of
// `viewport` px whose top lies `offset` px below the list's top, widened by `overscan` rows on
// each side and always including row `keep` (a focused or dragged row; -1 for none).
export function rowWindow(heights: readonly number[], offset: number, viewport: number, overscan: number, keep = -1): RowWindow {
  const n = heights.length;
  if (viewport <= 0) return { start: 0, end: n, before: 0, after: 0 };
  let start = n;
  let end = n;
  let top = 0;
  for (let i = 0; i < n; i++) {
    const bottom = top + heights[i]!;
    if (start === n && bottom > offset) start = i;
    if (top >= offset + viewport) {
      end = i;
      break;
    }
    top = bottom;
  }
  if (start > end) start = end;
  start = Math.max(0, start - overscan);
  end = Math.min(n, end + overscan);
  if (keep >= 0 && keep < n) {
    start = Math.min(start, keep);
    end = Math.max(end, keep + 1);
  }
  let before = 0;
  for (let i = 0; i < start; i++) before += heights[i]!;
  let after = 0;
  for (let i = end; i < n; i++) after += heights[i]!;
  return { start, end, before, after };
}

export const kOverscan = 6;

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

export interface RowWindowOptions {
  // A row's stable key; its shape (e.g. expanded or not) belongs in it, since heights are kept by key.
  keys: readonly string[];
  // The height (px, with its gap) of a row not measured yet.
  estimate: (index: number) => number;
  // The space below each row (gap or margin) that offsetHeight does not include.
  gap: number;
  // A row that must stay drawn (-1 for none), e.g. the one being dragged.
  keep?: number;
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
  const measured = useRef(new Map<string, number>());
  const scroller = useRef<HTMLElement | null>(null);
  // Until the list is laid out, guess it starts at the top of a window-sized viewport; without a
  // layout (height 0) every row is drawn.
  const view = useRef({ offset: 0, viewport: typeof window === "undefined" ? 0 : window.innerHeight });
  const focused = useRef("");
  const pendingFocus = useRef<{ key: string; focus: (row: HTMLElement) => void } | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);

  const heightsOf = (k: readonly string[]) => k.map((key, i) => measured.current.get(key) ?? latest.current.estimate(i));
  const heights = keys.map((key, i) => measured.current.get(key) ?? estimate(i));
  const keepIndex = () => {
    if (options.keep !== undefined && options.keep >= 0) return options.keep;
    return focused.current === "" ? -1 : keys.indexOf(focused.current);
  };
  const win = rowWindow(heights, view.current.offset, view.current.viewport, kOverscan, keepIndex());
  const latest = useRef({ heights, win, keys, keepIndex, estimate });
  latest.current = { heights, win, keys, keepIndex, estimate };

  // Draws caused by drawing (new measurements) in a row; a few settle any list, more would be a
  // loop between the layout and the rows.
  const settling = useRef(0);
  const kMaxSettling = 4;

  // Re-reads the viewport; draws again when other rows or spacers are due.
  const update = (fromLayout: boolean) => {
    const list = listRef.current;
    if (!list) return;
    if (!scroller.current || !scroller.current.contains(list)) scroller.current = scrollParent(list);
    const v = scroller.current ? viewOf(list, scroller.current) : { offset: 0, viewport: 0 };
    view.current = v;
    const { keys: k, win: w, keepIndex: keepAt } = latest.current;
    const next = rowWindow(heightsOf(k), v.offset, v.viewport, kOverscan, keepAt());
    const due = next.start !== w.start || next.end !== w.end || next.before !== w.before || next.after !== w.after;
    if (!due) {
      settling.current = 0;
      return;
    }
    if (fromLayout && ++settling.current > kMaxSettling) return;
    if (!fromLayout) settling.current = 0;
    redraw(0);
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

  useEffect(() => {
    let frame = 0;
    const onScroll = () => {
      if (frame !== 0) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        update(false);
      });
    };
    const list = listRef.current;
    const target = list ? (scroller.current ?? scrollParent(list)) : null;
    target?.addEventListener("scroll", onScroll, { passive: true });
    window.addEventListener("resize", onScroll);
    return () => {
      cancelAnimationFrame(frame);
      target?.removeEventListener("scroll", onScroll);
      window.removeEventListener("resize", onScroll);
    };
  }, []);

  const reveal = (index: number, focus: (row: HTMLElement) => void) => {
    const list = listRef.current;
    const { heights: h, keys: k } = latest.current;
    if (!list || index < 0 || index >= k.length) return;
    pendingFocus.current = { key: k[index]!, focus };
    const s = scroller.current;
    if (s && view.current.viewport > 0) {
      let top = 0;
      for (let i = 0; i < index; i++) top += h[i]!;
      const bottom = top + h[index]!;
      const v = viewOf(list, s);
      if (top < v.offset) s.scrollTop -= v.offset - top;
      else if (bottom > v.offset + v.viewport) s.scrollTop += bottom - (v.offset + v.viewport);
      view.current = viewOf(list, s);
    }
    focused.current = k[index]!;
    redraw(0);
  };

  const rowKeyOf = (target: EventTarget | null): string => {
    const list = listRef.current;
    if (!list || !(target instanceof Node)) return "";
    const { win: w, keys: k } = latest.current;
    for (let j = 0; j < list.children.length; j++) {
      if (list.children[j]!.contains(target)) return k[w.start + j] ?? "";
    }
    return "";
  };

  return {
    ...win,
    reveal,
    onFocusIn: (e) => {
      focused.current = rowKeyOf(e.target);
    },
    onFocusOut: (e) => {
      if (!listRef.current?.contains(e.relatedTarget as Node | null)) focused.current = "";
    },
  };
}

// The list's padding standing in for the rows not drawn (none where every row is drawn).
export function spacerStyle(win: RowWindow, bottomPad = 0): Record<string, string> | undefined {
  if (win.before === 0 && win.after === 0) return undefined;
  return { paddingTop: `${win.before}px`, paddingBottom: `${win.after + bottomPad}px` };
}
