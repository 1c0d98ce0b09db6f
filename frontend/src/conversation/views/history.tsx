// The open chat's history: the older file message, the messages (grouped by author, with day
// separators) and the pending entries, the empty states, paging near the top and the
// scroll-to-end button over the history's corner; the message menu, the selection bar and the
// editing and deletion dialogs are placed beside it. A long history draws only the rows near the
// view; which rows, following the end, anchoring and measuring are history_scroll.ts's, and the
// rows left out are gaps of their measured or estimated height.

import "./conversation.css";
import { useComputed } from "@preact/signals";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ScrollIntent } from "../state";
import { menuEntries } from "../menu";
import { timeline, type TimelineRow } from "../timeline";
import type { ConversationViewHost } from "./view_host";
import type { Message } from "../../protocol/records";
import type { MenuImage } from "../history_ui";
import { badgeText } from "../../state/presence";
import { PendingEntries } from "../composer/pending";
import { PendingNotes } from "../../voice_messages/pending_notes";
import { estimateRowHeight, rowKey } from "./history_window";
import { useHistoryScroll } from "./history_scroll";
import { barsInView, MessageItem, quoteThumb } from "./message";
import { MessageMenu } from "./message_menu";
import { DeleteDialog, EditDialog } from "./message_dialogs";
import { SelectionBar } from "./selection_bar";
import { forwardHistoryFocus, onHistoryKey } from "./history_keys";
import { NewMessageAnnouncer } from "./announcer";

// The media session the images load with: the local history's id offline, else the connection's.
function mediaSession(page: ConversationViewHost): string {
  return page.state.localSession.value !== "" ? page.state.localSession.value : (page.session?.id ?? "");
}

export function History({ page }: { page: ConversationViewHost }) {
  const conv = page.conversation;
  const controller = page.history;
  const ui = page.conversation.ui;
  const ref = useRef<HTMLDivElement>(null);
  // The message the keyboard was last on, where focus coming back to the history lands.
  const lastFocused = useRef("");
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
  const scroll = useHistoryScroll(ref, conv, { checkBars, requestOlder: () => controller.requestOlder() });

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
      onMenu: (message: Message, x: number, y: number, image?: MenuImage) => (ui.menu.value = image ? { messageId: message.id, x, y, image } : { messageId: message.id, x, y }),
      onQuote: (messageId: string) => scroll.bringQuoted(messageId),
      onToggle: (messageId: string) => conv.toggleSelected(messageId),
      onReact: (message: Message, emoji: string) => controller.react(message, emoji),
      onReactionsSeen: (messageId: string, retry: boolean) => controller.viewReactions(messageId, retry),
      onLoaded: () => conv.stick(),
    }),
    [],
  );

  const onScroll = useCallback(() => {
    const g = scroll.scrolled();
    controller.scrolled(g.atEnd);
    checkBars(true);
    if (g.nearTop) scroll.askOlder();
    scroll.update(false);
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
  const showEnd = chat !== "" && (scroll.farFromEnd || conv.keepPosition.value);
  const rows = useMemo(() => timeline(olderFile, messages, clock), [olderFile, messages, clock]);
  const keys = useMemo(() => rows.map(rowKey), [rows]);
  const indexById = useMemo(() => {
    const ids = new Map<string, number>();
    rows.forEach((row, i) => row.kind === "message" && ids.set(row.message.id, i));
    return ids;
  }, [rows]);
  const guessWidth = scroll.guessWidth();
  const estimates = useMemo(() => rows.map((row) => estimateRowHeight(row, guessWidth)), [rows, guessWidth]);
  // Read so that opening a menu keeps its message drawn.
  void ui.menu.value;
  const plan = scroll.plan({ rows, keys, indexById, estimates }, messages.at(-1)?.id ?? "");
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
  const drawn = partial ? [<div key="gap-top" ref={scroll.topGap} class="history-gap" style={{ height: `${plan.gaps[0] ?? 0}px` }} aria-hidden="true" />] : [];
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
          tabIndex={0}
          role="region"
          aria-label="Сообщения"
          onScroll={onScroll}
          onClick={onClick}
          onFocusIn={(e) => {
            // (preact/compat turns onFocus into focusin as well, so both live here.)
            if (ref.current) forwardHistoryFocus(e, ref.current, lastFocused.current);
            const id = (e.target as Element).closest<HTMLElement>("article.message[data-id]")?.dataset.id;
            if (id) lastFocused.current = id;
            scroll.onFocusIn(e);
          }}
          onKeyDown={(e) => ref.current && onHistoryKey(e, ref.current)}
          onFocusOut={scroll.onFocusOut}
          data-loading={pending ? "1" : undefined}
        >
          {pending && <p class="history-loading">Загружаем сообщения…</p>}
          {drawn}
          <div class="pending-mount" ref={pendingRef}>
            <PendingEntries page={page} chat={chat} />
            {page.voiceMessages && <PendingNotes notes={page.voiceMessages.notes} chat={chat} />}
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
              scroll.toEnd();
              conv.keepPosition.value = false;
              onScroll();
            }}
          >
            <span aria-hidden="true">↓</span>
            {unread > 0 && <span class="unread-badge">{badgeText(unread)}</span>}
          </button>
        )}
      </div>
      <NewMessageAnnouncer page={page} />
      <SelectionBar page={page} setting={setting} />
      <MessageMenu page={page} setting={setting} />
      <EditDialog page={page} />
      <DeleteDialog page={page} />
    </>
  );
}

function EmptyHistory({ page, local }: { page: ConversationViewHost; local: boolean }) {
  const direct = page.history.setting().direct;
  return (
    <div class="history-empty">
      <p class="empty-text">{local ? "На устройстве нет сохранённых сообщений" : "Пока нет сообщений"}</p>
      {!direct && !local && <p class="empty-hint">Начните разговор в этой комнате.</p>}
    </div>
  );
}

