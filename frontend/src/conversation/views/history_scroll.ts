// The history's scrolling, anchoring and measurement: which rows to draw for the view (on the
// windowing engine, with the rows measured by key), following the end across new content and
// size changes, keeping the first visible message in place when rows above it change or a page
// is put in front, scroll intents (the end, a message to reveal, the anchor), bringing a quoted
// message in, and growing the drawn band while the page is idle. The history component draws
// what this plans and forwards its scroll and focus events.

import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import type { ConversationState, ScrollIntent } from "../state";
import type { TimelineRow } from "../timeline";
import { heightOf, RowHeights, Settling } from "../../views/window_engine";
import { HistoryEnd } from "./history_end";
import { findItem } from "./find_item";
import { kDrawWholeRows, kFirstOverscanPx, nextOverscan, planWindow, rowTop, samePlan, scrollShift, type WindowPlan } from "./history_window";

// Within this distance of the top an older page is asked for.
export const kNearTopPx = 240;
// How long a quoted source message stays tinted.
export const kFlashMs = 1200;
// The width the row heights are guessed for before the history was laid out.
const kGuessWidth = 800;

// The history's rows as drawn now, with their keys, the messages' rows by id and the guessed
// heights.
export interface HistoryRows {
  rows: readonly TimelineRow[];
  keys: readonly string[];
  indexById: ReadonlyMap<string, number>;
  estimates: readonly number[];
}

// What the scrolling asks of the history: the unseen reaction bars checked after a drawing, and
// the next older page.
export interface HistoryScrollActions {
  checkBars(retry: boolean): void;
  requestOlder(): void;
}

export function useHistoryScroll(ref: RefObject<HTMLDivElement>, conv: ConversationState, actions: HistoryScrollActions) {
  const ui = conv.ui;
  const acts = useRef(actions);
  acts.current = actions;
  // The first visible message and its distance from the top, kept for paging in front.
  const anchor = useRef<{ id: string; offset: number } | null>(null);
  const [farFromEnd, setFarFromEnd] = useState(false);
  // Whether the user scrolled away from the end, and the positions the page set itself.
  const end = useMemo(() => new HistoryEnd(), []);
  // The history's size when last measured (-1: not yet).
  const size = useRef({ width: -1, height: -1 });
  // The rows' heights (px, with their margins) measured at the current width, by row key.
  const measured = useRef(new RowHeights());
  // The view below the first row's top; without a layout (height 0) every row is drawn.
  const view = useRef({ offset: 0, viewport: 0 });
  // The gap before the drawn rows: its top is the first row's top.
  const topGap = useRef<HTMLDivElement>(null);
  // A focused message stays drawn while it is scrolled away, like a quoted one being brought in.
  const focusedId = useRef("");
  const seeking = useRef("");
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const settling = useMemo(() => new Settling(), []);
  // This drawing only moved the window (no change of the list): the first visible message is
  // kept where it was.
  const windowMoved = useRef(false);
  // How far (px) beyond the view rows are drawn. A new list draws little more than the view, then
  // a view's height more after each frame, up to a view's height (a long history) or all of it
  // (Infinity: a short history drawn whole).
  const overscan = useRef(kFirstOverscanPx);
  // Cancels the next growth of the overscan when one is waiting.
  const fillCancel = useRef<(() => void) | null>(null);
  const newest = useRef("");
  const drawnPlan = useRef<WindowPlan | null>(null);
  const latest = useRef<HistoryRows>({
    rows: [],
    keys: [],
    indexById: new Map(),
    estimates: [],
  });
  // The drawn rows are watched for changes of size; their keys as last drawn.
  const rowObserver = useRef<ResizeObserver | null>(null);
  const watched = useRef(new Set<Element>());
  const rowKeys = useRef(new WeakMap<Element, string>());

  const geometry = () => {
    const el = ref.current;
    if (!el) return { atEnd: true, nearTop: false, far: false };
    const distance = distanceToEnd(el);
    return { atEnd: end.atEnd(distance), nearTop: el.scrollTop <= kNearTopPx, far: distance >= el.clientHeight && el.clientHeight > 0 };
  };
  // Every look at the position first notes whether the user moved it since the page last did.
  // Such a move is taken from the position itself, since its scroll event may come only after
  // content that asks to keep the end (a sticker or a preview that loaded) was drawn: the view
  // and its first visible message are read again then, so neither the end nor a message as seen
  // before the move pulls the view back.
  const noticeUser = (el: HTMLElement): boolean => {
    if (!end.observe(el.scrollTop, distanceToEnd(el))) return false;
    readView(el);
    rememberAnchor();
    return true;
  };
  const readView = (el: HTMLElement) => {
    view.current = { offset: el.scrollTop - (topGap.current?.offsetTop ?? 0), viewport: viewportOf(el) };
  };
  // The page's own moves of the view, recorded as such.
  const setTop = (el: HTMLElement, top: number) => {
    el.scrollTop = top;
    end.placed(el.scrollTop);
  };
  // Content that arrives keeps the view at the end when it was there and the user did not leave it.
  const following = () => conv.atEnd.peek() && !end.userLeft && !conv.keepPosition.peek();

  // Returns whether the width changed (the measured heights were dropped then).
  const followResize = (): boolean => {
    const el = ref.current;
    if (!el) return false;
    const last = size.current;
    noticeUser(el);
    if (el.clientWidth === last.width && el.clientHeight === last.height) return false;
    size.current = { width: el.clientWidth, height: el.clientHeight };
    const widthChanged = el.clientWidth !== last.width;
    if (widthChanged) measured.current.clear();
    if (last.width >= 0 && following()) setTop(el, el.scrollHeight);
    return widthChanged;
  };

  // The first message whose bottom is below the top edge, found by halving over the history's
  // rows (no search of the whole document on every scroll).
  const rememberAnchor = () => {
    const el = ref.current;
    if (!el) return;
    const rows = el.children;
    let lo = 0;
    let hi = rows.length - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      const row = rows[mid] as HTMLElement;
      if (row.offsetTop + row.offsetHeight > el.scrollTop) {
        found = mid;
        hi = mid - 1;
      } else lo = mid + 1;
    }
    // A day separator or the loading line there: the next message (or the first, as before).
    let item: HTMLElement | null = null;
    for (let i = Math.max(found, 0); i < rows.length && !item; i++) if (isMessageRow(rows[i]!)) item = rows[i] as HTMLElement;
    if (!item) for (let i = 0; i < rows.length && !item; i++) if (isMessageRow(rows[i]!)) item = rows[i] as HTMLElement;
    anchor.current = item ? { id: item.dataset.id ?? "", offset: item.offsetTop - el.scrollTop } : null;
  };
  const askOlder = () => {
    rememberAnchor();
    acts.current.requestOlder();
  };

  // The rows to draw for the current view, or for a scroll intent about to be applied (its
  // target drawn first). Rows that must stay drawn: the focused message, the one whose menu is
  // open, a quoted one being brought in and the anchor.
  const short = () => latest.current.rows.length <= kDrawWholeRows;
  const planRows = (intent: ScrollIntent): WindowPlan => {
    const { keys: k, indexById: ids, estimates: e } = latest.current;
    // Before the history is in the document, a long one is drawn for a window-sized view.
    const viewport = ref.current || short() || typeof window === "undefined" ? view.current.viewport : window.innerHeight;
    if (viewport <= 0 || (short() && overscan.current === Infinity)) return planWindow(e, 0, 0, 0);
    const heights = measured.current.of(k, (i) => e[i]!);
    const at = (id: string | undefined) => (id === undefined || id === "" ? -1 : (ids.get(id) ?? -1));
    let offset = view.current.offset;
    // The first visible message as last seen stays drawn too: the view is kept in place by it.
    const keep = [at(focusedId.current), at(seeking.current), at(ui.menu.peek()?.messageId), at(anchor.current?.id)];
    if (intent.kind === "end" || (intent.kind === "stick" && following())) {
      offset = rowTop(heights, heights.length) - viewport;
    } else if (intent.kind === "reveal" && at(intent.messageId) >= 0) {
      keep.push(at(intent.messageId));
      offset = rowTop(heights, at(intent.messageId));
    } else if (intent.kind === "anchor" && anchor.current && at(anchor.current.id) >= 0) {
      offset = rowTop(heights, at(anchor.current.id)) - anchor.current.offset;
    }
    return planWindow(heights, offset, viewport, short() ? overscan.current : Math.min(overscan.current, viewport), keep);
  };

  // More rows around the view (a larger overscan) when the page is idle (or, without idle
  // callbacks, once the next frame was drawn): not in the way of the frame that shows the view.
  const fillLater = () => {
    if (fillCancel.current !== null) return;
    const grow = () => {
      fillCancel.current = null;
      const { rows: r, estimates: e, keys: k } = latest.current;
      const total = heightOf(measured.current.of(k, (i) => e[i]!), 0, r.length);
      overscan.current = nextOverscan(overscan.current, view.current.viewport, total, short());
      update(false);
    };
    if (typeof requestIdleCallback === "function") {
      // A page that is never idle still gets its rows within half a second.
      const idle = requestIdleCallback(grow, { timeout: 500 });
      fillCancel.current = () => cancelIdleCallback(idle);
    } else if (typeof requestAnimationFrame === "function") {
      const frame = requestAnimationFrame(() => {
        const timer = setTimeout(grow, 0);
        fillCancel.current = () => clearTimeout(timer);
      });
      fillCancel.current = () => cancelAnimationFrame(frame);
    }
  };
  const stopFilling = () => {
    fillCancel.current?.();
    fillCancel.current = null;
  };

  // Reads the view again and draws again when other rows or gaps are due.
  const update = (fromLayout: boolean) => {
    const el = ref.current;
    if (!el) return;
    readView(el);
    const drawn = drawnPlan.current;
    const stale = !drawn || !samePlan(drawn, planRows({ kind: "none" }));
    if (!settling.drawAgain(stale, fromLayout)) return;
    windowMoved.current = true;
    redraw(0);
  };

  // Measures the drawn rows not measured at this width and watches them for changes of size.
  const measureRows = (widthChanged: boolean) => {
    const el = ref.current;
    const drawn = drawnPlan.current;
    if (!el || !drawn) return;
    const keys = latest.current.keys;
    rowKeys.current = new WeakMap();
    for (const row of watched.current) {
      if (!row.isConnected) {
        rowObserver.current?.unobserve(row);
        watched.current.delete(row);
      }
    }
    let j = 0;
    for (const child of el.children) {
      if (!isRow(child)) continue;
      const index = drawn.rows[j++];
      if (index === undefined) break;
      const key = keys[index]!;
      rowKeys.current.set(child, key);
      if (view.current.viewport > 0 && typeof ResizeObserver !== "undefined" && !watched.current.has(child)) {
        rowObserver.current ??= new ResizeObserver(rowsResized);
        rowObserver.current.observe(child);
        watched.current.add(child);
      }
      if (!widthChanged && measured.current.has(key)) continue;
      const height = pitch(child as HTMLElement);
      if (height > 0) measured.current.set(key, height);
    }
  };

  // Drawn rows that changed size (an image loaded, a card drawn): at the end the view follows;
  // else the rows above the first visible message move the view by as much, so it stays put.
  const rowsResized = (entries: ResizeObserverEntry[]) => {
    const el = ref.current;
    if (!el) return;
    const before = new Map<string, number>();
    const after = new Map<string, number>();
    for (const entry of entries) {
      const key = rowKeys.current.get(entry.target);
      if (key === undefined || !entry.target.isConnected) continue;
      const height = pitch(entry.target as HTMLElement);
      const old = measured.current.get(key);
      if (height <= 0 || (old !== undefined && Math.abs(old - height) < 0.5)) continue;
      measured.current.set(key, height);
      if (old !== undefined) {
        before.set(key, old);
        after.set(key, height);
      }
    }
    if (before.size === 0) return;
    noticeUser(el);
    if (following()) setTop(el, el.scrollHeight);
    else {
      const index = anchor.current ? latest.current.indexById.get(anchor.current.id) : undefined;
      if (index !== undefined) setTop(el, el.scrollTop + scrollShift(before, after, latest.current.keys, index));
    }
    update(false);
  };

  // The quoted message: to the middle of the view at once when drawn, else drawn first.
  const bringQuoted = (messageId: string) => {
    const el = ref.current;
    const item = el ? findItem(el, messageId) : null;
    if (item) revealQuoted(item, conv, true);
    else if (latest.current.indexById.has(messageId)) {
      seeking.current = messageId;
      redraw(0);
    }
  };

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    measureRows(followResize());
    const moved = windowMoved.current;
    windowMoved.current = false;
    const intent = conv.scroll.peek();
    const wasAtEnd = following();
    const toEnd = () => setTop(el, el.scrollHeight);
    if (intent.kind === "end") {
      end.reset();
      toEnd();
    } else if (intent.kind === "stick" && wasAtEnd) toEnd();
    else if (intent.kind === "anchor" && anchor.current) {
      const item = findItem(el, anchor.current.id);
      if (item) setTop(el, item.offsetTop - anchor.current.offset);
    } else if (intent.kind === "reveal") {
      const item = findItem(el, intent.messageId);
      if (item) setTop(el, Math.max(0, item.offsetTop - 8));
      rememberAnchor();
    } else if (moved && anchor.current) {
      // Only the window moved: the first visible message stays where it was (rows drawn above
      // it replaced their estimates), or the view stays at the end.
      if (wasAtEnd) toEnd();
      else {
        const item = findItem(el, anchor.current.id);
        if (item) setTop(el, item.offsetTop - anchor.current.offset);
      }
      // The rows in view are drawn now: the first of them is the anchor from here on (the old
      // one may lie far from the view when the view moved past the drawn rows).
      rememberAnchor();
    }
    if (seeking.current !== "") {
      const item = findItem(el, seeking.current);
      seeking.current = "";
      if (item) {
        revealQuoted(item, conv, false);
        rememberAnchor();
      }
    }
    conv.consumeScroll();
    acts.current.checkBars(false);
    const g = geometry();
    setFarFromEnd(g.far);
    conv.atEnd.value = g.atEnd;
    if (intent.kind === "end" && g.atEnd) conv.keepPosition.value = false;
    // A history too short to scroll cannot be scrolled to its end: nothing to keep.
    if (conv.keepPosition.peek() && el.clientHeight > 0 && el.scrollHeight <= el.clientHeight) conv.keepPosition.value = false;
    // A short page, or one put in front while the view is still near the top: the next page.
    if (intent.kind === "end" || intent.kind === "anchor") {
      if (g.nearTop && conv.before.peek() !== "" && conv.pendingHistory.peek() === null) queueMicrotask(askOlder);
    }
    update(true);
    const growing = short() ? overscan.current !== Infinity : overscan.current < view.current.viewport;
    if (view.current.viewport > 0 && growing) fillLater();
  });

  // A history that changes size (the window, the composer growing, the selection bar) stays at
  // its end when it was there. Whoever measures first after the change (the observer, a scroll
  // event, a drawing) follows it, so no measurement of the new size counts as the user leaving
  // the end.
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      followResize();
      setFarFromEnd(geometry().far);
      update(false);
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      rowObserver.current?.disconnect();
      stopFilling();
    };
  }, []);
  // The rows to draw now for `current`; `newestId` is its newest message ("" for none).
  const plan = (current: HistoryRows, newestId: string): WindowPlan => {
    // The rows are planned for where the view is now, not where it was last reported.
    const userMoved = ref.current !== null && noticeUser(ref.current);
    latest.current = current;
    // A list that no longer holds the newest message drawn before is a new one: drawn again from
    // the rows in view.
    if (newestId !== newest.current && !current.indexById.has(newest.current)) {
      overscan.current = kFirstOverscanPx;
      measured.current.clear();
      stopFilling();
    }
    newest.current = newestId;
    const planned = planRows(conv.scroll.peek());
    // Drawn for a position no drawing served yet, as a scroll's own drawing would be: the first
    // visible message stays where it is while the rows around it replace their estimates.
    if (userMoved && drawnPlan.current && !samePlan(drawnPlan.current, planned)) windowMoved.current = true;
    drawnPlan.current = planned;
    return planned;
  };

  // A scroll of the history: the user's move noted, the size and the anchor read again.
  const scrolled = () => {
    const el = ref.current;
    if (el) noticeUser(el);
    followResize();
    const g = geometry();
    setFarFromEnd(g.far);
    rememberAnchor();
    return g;
  };

  // "К последним сообщениям": the view to the end.
  const toEnd = () => {
    const el = ref.current;
    end.reset();
    if (el) setTop(el, el.scrollHeight);
  };

  return {
    topGap,
    farFromEnd,
    // The width the heights of rows never drawn are guessed for.
    guessWidth: () => (size.current.width > 0 ? size.current.width : kGuessWidth),
    plan,
    scrolled,
    askOlder,
    update,
    toEnd,
    bringQuoted,
    // A focused message stays drawn while it is scrolled away.
    onFocusIn: (e: FocusEvent) => (focusedId.current = (e.target as Element).closest<HTMLElement>(".message[data-id]")?.dataset.id ?? ""),
    onFocusOut: (e: FocusEvent) => {
      if (!ref.current?.contains(e.relatedTarget as Node | null)) focusedId.current = "";
    },
  };
}

function distanceToEnd(el: HTMLElement): number {
  return el.scrollHeight - el.scrollTop - el.clientHeight;
}

function isMessageRow(row: Element): boolean {
  return row.classList.contains("message") && row.hasAttribute("data-id");
}

// A drawn history row (a day separator or a message), as opposed to the gaps and the lines
// around them.
function isRow(el: Element): boolean {
  return el.classList.contains("message") || el.classList.contains("day-separator");
}

// The height of the history's view; 0 where nothing is laid out (both its box and its client
// height are reported, so a document without a layout draws every row).
function viewportOf(history: HTMLElement): number {
  return history.clientHeight > 0 && history.getBoundingClientRect().height > 0 ? history.clientHeight : 0;
}

// A row's height with its margins (0 without a layout).
function pitch(row: HTMLElement): number {
  const height = row.getBoundingClientRect().height;
  if (height <= 0) return 0;
  let margins = kRowMargins.get(row.className);
  if (margins === undefined) {
    const style = getComputedStyle(row);
    margins = (parseFloat(style.marginTop) || 0) + (parseFloat(style.marginBottom) || 0);
    kRowMargins.set(row.className, margins);
  }
  return height + margins;
}

// A row's margins come from its classes: read once for each list of classes (a few kinds of row).
const kRowMargins = new Map<string, number>();

// The quoted message to the middle of the view, focused and tinted for a moment; smoothly when
// it was in the document already (a message drawn just now is jumped to).
function revealQuoted(item: HTMLElement, conv: ConversationState, smooth: boolean): void {
  const reduced = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  item.scrollIntoView?.({ block: "center", behavior: reduced || !smooth ? "auto" : "smooth" });
  item.focus({ preventScroll: true });
  const tint = reduced ? "flash-static" : "flash";
  item.classList.add(tint);
  setTimeout(() => item.classList.remove(tint), kFlashMs);
  conv.keepPosition.value = false;
}
