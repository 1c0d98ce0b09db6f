// The open chat's history: the older file message, the messages (grouped by author, with day
// separators) and the pending entries, the empty states, paging near the top, following the end
// (also across size changes) and the scroll-to-end button over the history's corner; the message
// menu, the selection bar and the editing and deletion dialogs are placed beside it. A long
// history draws only the rows near the view (history_window.ts); the rest are gaps of their
// measured or estimated height.

import "./conversation.css";
import { useComputed } from "@preact/signals";
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import type { ScrollIntent } from "../state";
import { menuEntries } from "../menu";
import { timeline, type TimelineRow } from "../timeline";
import type { Page } from "../../page";
import type { Message } from "../../protocol/records";
import { badgeText } from "../../state/presence";
import { PendingEntries } from "../composer/pending";
import {
  estimateRowHeight,
  kDrawWholeRows,
  kFirstOverscanPx,
  nextOverscan,
  planWindow,
  rowKey,
  rowTop,
  samePlan,
  scrollShift,
  type WindowPlan,
} from "./history_window";
import { HistoryEnd } from "./history_end";
import { heightOf, RowHeights, Settling } from "../../views/window_engine";
import { barsInView, MessageItem, quoteThumb } from "./message";
import { findItem } from "./find_item";
import { MessageMenu } from "./message_menu";
import { DeleteDialog, EditDialog } from "./message_dialogs";
import { SelectionBar } from "./selection_bar";

// Within this distance of the top an older page is asked for.
export const kNearTopPx = 240;
// How long a quoted source message stays tinted.
export const kFlashMs = 1200;
// The width the row heights are guessed for before the history was laid out.
const kGuessWidth = 800;

// The media session the images load with: the local history's id offline, else the connection's.
function mediaSession(page: Page): string {
  return page.state.localSession.value !== "" ? page.state.localSession.value : (page.session?.id ?? "");
}

export function History({ page }: { page: Page }) {
  const conv = page.conversation;
  const controller = page.history;
  const ui = page.conversation.ui;
  const ref = useRef<HTMLDivElement>(null);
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
  const latest = useRef<{ rows: readonly TimelineRow[]; keys: readonly string[]; indexById: ReadonlyMap<string, number>; estimates: readonly number[] }>({
    rows: [],
    keys: [],
    indexById: new Map(),
    estimates: [],
  });
  // The drawn rows are watched for changes of size; their keys as last drawn.
  const rowObserver = useRef<ResizeObserver | null>(null);
  const watched = useRef(new Set<Element>());
  const rowKeys = useRef(new WeakMap<Element, string>());
  // Whether the pending entries drew anything (they redraw on their own).
  const pendingRef = useRef<HTMLDivElement>(null);
  const [hasPending, setHasPending] = useState(false);
  useLayoutEffect(() => {
    const el = pendingRef.current;
    if (!el) return;
    const check = () => setHasPending((el.textContent ?? "").trim() !== "");
    check();
    if (typeof MutationObserver === "undefined") return;
    const observer = new MutationObserver(() => {
      check();
      conv.stick();
    });
    observer.observe(el, { childList: true, subtree: true, characterData: true });
    return () => observer.disconnect();
  }, []);
  const lastIntent = useRef<ScrollIntent>({ kind: "none" });
  const arrivedIntent = useComputed(() => {
    const intent = conv.scroll.value;
    if (intent.kind !== "none") lastIntent.current = intent;
    return lastIntent.current;
  });
  const chat = page.state.chat.value;
  const messages = conv.messages.value;
  const olderFile = conv.olderFile.value;
  const selected = conv.selected.value;
  // Drawn again for every scroll intent that arrives, which the layout effect below applies;
  // the drawing consuming it (back to "none") draws nothing again.
  void arrivedIntent.value;
  const pending = conv.pendingHistory.value !== null;
  const local = conv.local.value || page.state.localSession.value !== "";
  // The same object while nothing in it changed, so unchanged messages are not drawn again.
  const current = controller.setting();
  const settingKey = JSON.stringify(current);
  const setting = useMemo(() => current, [settingKey]);
  const session = mediaSession(page);
  const played = conv.played.value;
  const now = Date.now();
  // The minute clock: the day separators' "Сегодня" and "Вчера" move on with it.
  const clock = page.now.value;
  // Coming back from away re-checks the unseen reaction bars after drawing.
  void page.state.away.value;

  const geometry = () => {
    const el = ref.current;
    if (!el) return { atEnd: true, nearTop: false, far: false };
    const distance = distanceToEnd(el);
    return { atEnd: end.atEnd(distance), nearTop: el.scrollTop <= kNearTopPx, far: distance >= el.clientHeight && el.clientHeight > 0 };
  };
  // Every look at the position first notes whether the user moved it since the page last did.
  const noticeUser = (el: HTMLElement) => end.observe(el.scrollTop, distanceToEnd(el));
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

  // Unseen reaction bars inside the visible part of the history ("viewReactions" once each).
  // Where the browser reports visibility itself, only the bars it reported in view are tried.
  const checkBars = (retry: boolean) => {
    const el = ref.current;
    if (!el) return;
    if (retry && typeof IntersectionObserver !== "undefined") {
      for (const bar of [...barsInView]) if (bar.dataset.unseen !== undefined && el.contains(bar)) controller.viewReactions(bar.dataset.message ?? "", true);
      return;
    }
    const box = el.getBoundingClientRect();
    for (const bar of el.querySelectorAll<HTMLElement>(".reaction-bar[data-unseen]")) {
      const r = bar.getBoundingClientRect();
      // Without a layout (no height) the whole history counts as visible.
      if (box.height === 0 || (r.bottom > box.top && r.top < box.bottom)) controller.viewReactions(bar.dataset.message ?? "", retry);
    }
  };

  const askOlder = () => {
    rememberAnchor();
    controller.requestOlder();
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
    view.current = { offset: el.scrollTop - (topGap.current?.offsetTop ?? 0), viewport: viewportOf(el) };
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
    if (item) revealQuoted(item, page, true);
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
        revealQuoted(item, page, false);
        rememberAnchor();
      }
    }
    conv.consumeScroll();
    checkBars(false);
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

  // A change of chat closes the message menu and the dialogs of the old chat's messages.
  useEffect(() => {
    ui.menu.value = null;
    ui.editing.value = null;
    ui.deleting.value = null;
  }, [chat]);

  // Escape clears the selection when no dialog or popover is open.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || conv.selected.peek().size === 0) return;
      if (page.modals.peek().length > 0 || page.dialog.peek() !== null || ui.menu.peek() !== null || document.querySelector(".popover")) return;
      conv.clearSelection();
    };
    document.addEventListener("keydown", onKey);
    const recheck = () => checkBars(true);
    window.addEventListener("focus", recheck);
    document.addEventListener("visibilitychange", recheck);
    return () => {
      document.removeEventListener("keydown", onKey);
      window.removeEventListener("focus", recheck);
      document.removeEventListener("visibilitychange", recheck);
    };
  }, []);

  const callbacks = useMemo(
    () => ({
      onMenu: (message: Message, x: number, y: number) => (ui.menu.value = { messageId: message.id, x, y }),
      onQuote: (messageId: string) => bringQuoted(messageId),
      onToggle: (messageId: string) => conv.toggleSelected(messageId),
      onReact: (message: Message, emoji: string) => controller.react(message, emoji),
      onReactionsSeen: (messageId: string, retry: boolean) => controller.viewReactions(messageId, retry),
      onLoaded: () => conv.stick(),
    }),
    [],
  );

  const onScroll = useCallback(() => {
    const el = ref.current;
    if (el) noticeUser(el);
    followResize();
    const g = geometry();
    setFarFromEnd(g.far);
    rememberAnchor();
    controller.scrolled(g.atEnd);
    checkBars(true);
    if (g.nearTop) askOlder();
    update(false);
  }, []);

  // In the desktop shell, while something is selected, a click on a message toggles it.
  const onClick = (e: MouseEvent) => {
    if (!setting.desktop || conv.selected.value.size === 0) return;
    const target = e.target as Element;
    if (target.closest("a, button, input, textarea")) return;
    const item = target.closest<HTMLElement>(".message[data-id]");
    if (!item || item.classList.contains("older-file")) return;
    conv.toggleSelected(item.dataset.id!);
  };

  const byId = useMemo(() => new Map(messages.map((m) => [m.id, m])), [messages]);
  const item = (m: Message, older: boolean, grouped: boolean) => (
    <MessageItem
      key={m.id}
      page={page}
      message={m}
      setting={setting}
      olderFile={older}
      grouped={grouped}
      selected={selected.has(m.id)}
      room={chat}
      session={session}
      played={played.get(m.id) ?? 0}
      hasMenu={menuEntries(m, { setting, selected: selected.has(m.id), olderFile: older, now }).length > 0}
      quoteThumb={m.replyTo !== "" ? quoteThumb(m.quote, byId.get(m.replyTo), session, chat) : ""}
      {...callbacks}
    />
  );

  const hasContent = messages.length > 0 || olderFile !== null || conv.before.value !== "" || hasPending;
  const unread = page.state.unread.value.get(chat) ?? 0;
  const showEnd = chat !== "" && (farFromEnd || conv.keepPosition.value);
  const rows = useMemo(() => timeline(olderFile, messages, clock), [olderFile, messages, clock]);
  const keys = useMemo(() => rows.map(rowKey), [rows]);
  const indexById = useMemo(() => {
    const ids = new Map<string, number>();
    rows.forEach((row, i) => row.kind === "message" && ids.set(row.message.id, i));
    return ids;
  }, [rows]);
  const guessWidth = size.current.width > 0 ? size.current.width : kGuessWidth;
  const estimates = useMemo(() => rows.map((row) => estimateRowHeight(row, guessWidth)), [rows, guessWidth]);
  latest.current = { rows, keys, indexById, estimates };
  // A list that no longer holds the newest message drawn before is a new one: drawn again from
  // the rows in view.
  const newestNow = messages.at(-1)?.id ?? "";
  if (newestNow !== newest.current && !indexById.has(newest.current)) {
    overscan.current = kFirstOverscanPx;
    measured.current.clear();
    stopFilling();
  }
  newest.current = newestNow;
  // Read so that opening a menu keeps its message drawn.
  void ui.menu.value;
  const plan = planRows(conv.scroll.peek());
  drawnPlan.current = plan;
  const drawRow = (row: TimelineRow) =>
    row.kind === "day" ? (
      <div key={row.key} class="day-separator" role="separator">
        <span>{row.label}</span>
      </div>
    ) : (
      item(row.message, row.olderFile, row.grouped)
    );
  // The gaps, and the top one marking where the rows start, only while the window is in use.
  const partial = plan.rows.length < rows.length;
  const drawn = partial ? [<div key="gap-top" ref={topGap} class="history-gap" style={{ height: `${plan.gaps[0] ?? 0}px` }} aria-hidden="true" />] : [];
  plan.rows.forEach((index, k) => {
    if (k > 0 && plan.gaps[k]! > 0) drawn.push(<div key={`gap-${keys[index]}`} class="history-gap" style={{ height: `${plan.gaps[k]}px` }} aria-hidden="true" />);
    drawn.push(drawRow(rows[index]!));
  });
  const tail = plan.gaps[plan.rows.length] ?? 0;
  if (tail > 0) drawn.push(<div key="gap-end" class="history-gap" style={{ height: `${tail}px` }} aria-hidden="true" />);
  const classes = ["history"];
  if (selected.size > 0 && setting.selection) {
    classes.push("selecting");
    // In the desktop shell a click on a message toggles it while something is selected.
    if (setting.desktop) classes.push("toggling");
  }
  return (
    <>
      <div class="history-frame">
        <div
          id="history"
          class={classes.join(" ")}
          ref={ref}
          onScroll={onScroll}
          onClick={onClick}
          onFocusIn={(e) => (focusedId.current = (e.target as Element).closest<HTMLElement>(".message[data-id]")?.dataset.id ?? "")}
          onFocusOut={(e) => {
            if (!ref.current?.contains(e.relatedTarget as Node | null)) focusedId.current = "";
          }}
          data-loading={pending ? "1" : undefined}
        >
          {pending && <p class="history-loading">Загружаем сообщения…</p>}
          {drawn}
          <div class="pending-mount" ref={pendingRef}>
            <PendingEntries page={page} chat={chat} />
          </div>
          {!hasContent && <EmptyHistory page={page} local={local} />}
        </div>
        {showEnd && (
          <button
            type="button"
            id="scroll-end"
            class="scroll-end"
            title="К последним сообщениям"
            aria-label="К последним сообщениям"
            onClick={() => {
              const el = ref.current;
              end.reset();
              if (el) setTop(el, el.scrollHeight);
              conv.keepPosition.value = false;
              onScroll();
            }}
          >
            <span aria-hidden="true">↓</span>
            {unread > 0 && <span class="unread-badge">{badgeText(unread)}</span>}
          </button>
        )}
      </div>
      <SelectionBar page={page} setting={setting} />
      <MessageMenu page={page} setting={setting} />
      <EditDialog page={page} />
      <DeleteDialog page={page} />
    </>
  );
}

function EmptyHistory({ page, local }: { page: Page; local: boolean }) {
  const direct = page.history.setting().direct;
  return (
    <div class="history-empty">
      <p class="empty-text">{local ? "На устройстве нет сохранённых сообщений" : "Пока нет сообщений"}</p>
      {!direct && !local && <p class="empty-hint">Начните разговор в этой комнате.</p>}
    </div>
  );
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
function revealQuoted(item: HTMLElement, page: Page, smooth: boolean): void {
  const reduced = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  item.scrollIntoView?.({ block: "center", behavior: reduced || !smooth ? "auto" : "smooth" });
  item.focus({ preventScroll: true });
  const tint = reduced ? "flash-static" : "flash";
  item.classList.add(tint);
  setTimeout(() => item.classList.remove(tint), kFlashMs);
  page.conversation.keepPosition.value = false;
}
