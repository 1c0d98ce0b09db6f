// The open chat's history: the older file message, the messages (grouped by author, with day
// separators) and the pending entries, the empty states, paging near the top, following the end
// (also across size changes), the scroll-to-end button over the history's corner, the message
// menu, the selection bar and the editing and deletion dialogs.

import "../../styles/conversation.css";
import { signal } from "@preact/signals";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ViewSetting } from "../../conversation/chat_context";
import { canDelete, deleteConfirmation } from "../../conversation/deletion";
import { kReactions } from "../../conversation/message_parts";
import { menuEntries, type MenuEntry } from "../../conversation/menu";
import { timeline } from "../../conversation/timeline";
import type { Page } from "../../page";
import type { Message } from "../../protocol/records";
import { badgeText } from "../../state/presence";
import { openForward } from "../composer/forward";
import { PendingEntries } from "../composer/pending";
import { Modal } from "../dialog";
import { useDismiss } from "../dismiss";
import { barsInView, MessageItem, quoteThumb } from "./message";

// Within this distance of the end the history counts as at its end.
export const kAtEndPx = 60;
// Within this distance of the top an older page is asked for.
export const kNearTopPx = 240;
// How long a quoted source message stays tinted.
export const kFlashMs = 1200;
// The message menu keeps this far from the window's edges.
const kMenuMargin = 8;

interface OpenMenu {
  messageId: string;
  x: number;
  y: number;
}

// The history's popover and dialogs, one set per page.
export class HistoryUi {
  readonly menu = signal<OpenMenu | null>(null);
  readonly editing = signal<string | null>(null);
  readonly deleting = signal<readonly string[] | null>(null);
}

const kUis = new WeakMap<Page, HistoryUi>();

export function historyUi(page: Page): HistoryUi {
  let ui = kUis.get(page);
  if (!ui) {
    ui = new HistoryUi();
    kUis.set(page, ui);
  }
  return ui;
}

// The media session the images load with: the local history's id offline, else the connection's.
function mediaSession(page: Page): string {
  return page.state.localSession.value !== "" ? page.state.localSession.value : (page.session?.id ?? "");
}

export function History({ page }: { page: Page }) {
  const conv = page.conversation;
  const controller = page.history;
  const ui = historyUi(page);
  const ref = useRef<HTMLDivElement>(null);
  // The first visible message and its distance from the top, kept for paging in front.
  const anchor = useRef<{ id: string; offset: number } | null>(null);
  const [farFromEnd, setFarFromEnd] = useState(false);
  // The history's size when last measured (-1: not yet).
  const size = useRef({ width: -1, height: -1 });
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
  const chat = page.state.chat.value;
  const messages = conv.messages.value;
  const olderFile = conv.olderFile.value;
  const selected = conv.selected.value;
  // Drawn again for every scroll intent, which the layout effect below applies.
  void conv.scroll.value;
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
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    return { atEnd: distance <= kAtEndPx, nearTop: el.scrollTop <= kNearTopPx, far: distance >= el.clientHeight && el.clientHeight > 0 };
  };

  const followResize = () => {
    const el = ref.current;
    if (!el) return;
    const last = size.current;
    if (el.clientWidth === last.width && el.clientHeight === last.height) return;
    size.current = { width: el.clientWidth, height: el.clientHeight };
    if (last.width >= 0 && conv.atEnd.peek() && !conv.keepPosition.peek()) el.scrollTop = el.scrollHeight;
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

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    followResize();
    const intent = conv.scroll.peek();
    const wasAtEnd = conv.atEnd.peek();
    const toEnd = () => (el.scrollTop = el.scrollHeight);
    if (intent.kind === "end") toEnd();
    else if (intent.kind === "stick" && wasAtEnd && !conv.keepPosition.peek()) toEnd();
    else if (intent.kind === "anchor" && anchor.current) {
      const item = findItem(el, anchor.current.id);
      if (item) el.scrollTop = item.offsetTop - anchor.current.offset;
    } else if (intent.kind === "reveal") {
      const item = findItem(el, intent.messageId);
      if (item) el.scrollTop = Math.max(0, item.offsetTop - 8);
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
    });
    observer.observe(el);
    return () => observer.disconnect();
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
      onQuote: (messageId: string) => revealQuoted(ref.current, messageId, page),
      onToggle: (messageId: string) => conv.toggleSelected(messageId),
      onReact: (message: Message, emoji: string) => controller.react(message, emoji),
      onReactionsSeen: (messageId: string, retry: boolean) => controller.viewReactions(messageId, retry),
      onLoaded: () => conv.stick(),
    }),
    [],
  );

  const onScroll = useCallback(() => {
    followResize();
    const g = geometry();
    setFarFromEnd(g.far);
    rememberAnchor();
    controller.scrolled(g.atEnd);
    checkBars(true);
    if (g.nearTop) askOlder();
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
  const classes = ["history"];
  if (selected.size > 0 && setting.selection) {
    classes.push("selecting");
    // In the desktop shell a click on a message toggles it while something is selected.
    if (setting.desktop) classes.push("toggling");
  }
  return (
    <>
      <div class="history-frame">
        <div id="history" class={classes.join(" ")} ref={ref} onScroll={onScroll} onClick={onClick} data-loading={pending ? "1" : undefined}>
          {pending && <p class="history-loading">Загружаем сообщения…</p>}
          {rows.map((row) =>
            row.kind === "day" ? (
              <div key={row.key} class="day-separator" role="separator">
                <span>{row.label}</span>
              </div>
            ) : (
              item(row.message, row.olderFile, row.grouped)
            ),
          )}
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
              if (el) el.scrollTop = el.scrollHeight;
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
      <MenuPopover page={page} setting={setting} />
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

function isMessageRow(row: Element): boolean {
  return row.classList.contains("message") && row.hasAttribute("data-id");
}

// The element of a message in the history (ids are opaque texts, so no selector is built).
function findItem(history: HTMLElement, messageId: string): HTMLElement | null {
  for (const item of history.querySelectorAll<HTMLElement>(".message[data-id]")) if (item.dataset.id === messageId) return item;
  return null;
}

// The quoted message to the middle of the view, focused and tinted for a moment.
function revealQuoted(history: HTMLElement | null, messageId: string, page: Page): void {
  const item = history ? findItem(history, messageId) : null;
  if (!item) return;
  const reduced = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  item.scrollIntoView?.({ block: "center", behavior: reduced ? "auto" : "smooth" });
  item.focus({ preventScroll: true });
  const tint = reduced ? "flash-static" : "flash";
  item.classList.add(tint);
  setTimeout(() => item.classList.remove(tint), kFlashMs);
  page.conversation.keepPosition.value = false;
}

function SelectionBar({ page, setting }: { page: Page; setting: ViewSetting }) {
  const conv = page.conversation;
  const selected = conv.selected.value;
  if (selected.size === 0 || !setting.selection) return null;
  const ids = conv.messages.value.filter((m) => selected.has(m.id)).map((m) => m.id);
  const deletable = setting.online && ids.every((id) => canDelete(conv.find(id)!, setting.delete));
  return (
    <div id="selection-bar" class="selection-bar" role="toolbar">
      <span class="selection-count">Выбрано: {selected.size}</span>
      {setting.desktop && (
        <button type="button" id="selection-copy" onClick={() => void page.history.copySelection()}>
          Копировать
        </button>
      )}
      {setting.forwarding && (
        <button type="button" id="selection-forward" onClick={() => openForward(page, ids)}>
          Переслать
        </button>
      )}
      {setting.desktop && deletable && (
        <button type="button" id="selection-delete" class="danger" onClick={() => (historyUi(page).deleting.value = ids)}>
          Удалить
        </button>
      )}
      <button type="button" class="icon-button" aria-label="Снять выделение" title="Снять выделение" onClick={() => conv.clearSelection()}>
        ×
      </button>
    </div>
  );
}

function MenuPopover({ page, setting }: { page: Page; setting: ViewSetting }) {
  const ui = historyUi(page);
  const menu = ui.menu.value;
  // Closing returns the keyboard focus to the message, unless the chosen entry moves it on (the
  // draft or a dialog).
  const close = (refocus = true) => {
    const id = ui.menu.peek()?.messageId;
    ui.menu.value = null;
    const history = document.getElementById("history");
    if (refocus && id !== undefined && history) findItem(history, id)?.focus({ preventScroll: true });
  };
  const ref = useDismiss<HTMLDivElement>(menu !== null, close);
  // The menu opens at the pointer and moves up or left as far as it needs to stay in the window.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !menu) return;
    const box = el.getBoundingClientRect();
    const left = Math.max(kMenuMargin, Math.min(menu.x, innerWidth - box.width - kMenuMargin));
    const top = Math.max(kMenuMargin, Math.min(menu.y, innerHeight - box.height - kMenuMargin));
    el.style.left = `${left}px`;
    el.style.top = `${top}px`;
  });
  if (!menu) return null;
  const conv = page.conversation;
  const message = conv.find(menu.messageId);
  if (!message) return null;
  const older = conv.olderFile.value?.id === message.id;
  const entries = menuEntries(message, { setting, selected: conv.selected.value.has(message.id), olderFile: older, now: Date.now() });
  if (entries.length === 0) return null;
  const choose = (entry: MenuEntry) => {
    close(entry.kind === "select");
    switch (entry.kind) {
      case "reply":
        page.history.reply(message.id);
        queueMicrotask(() => document.getElementById("draft")?.focus());
        break;
      case "forward":
        openForward(page, [message.id]);
        break;
      case "select":
        conv.toggleSelected(message.id);
        break;
      case "edit":
        ui.editing.value = message.id;
        break;
      case "delete":
        ui.deleting.value = [message.id];
        break;
      case "reactions":
        break;
    }
  };
  return (
    <div id="message-menu" ref={ref} class="popover message-menu" role="menu" style={{ left: `${menu.x}px`, top: `${menu.y}px` }}>
      {entries.map((entry) =>
        entry.kind === "reactions" ? (
          <div key="reactions" class="menu-reactions" role="group" aria-label="Реакции">
            {kReactions.map((emoji) => (
              <button
                key={emoji}
                type="button"
                role="menuitemcheckbox"
                aria-checked={entry.current === emoji}
                class={entry.current === emoji ? "menu-reaction current" : "menu-reaction"}
                onClick={() => {
                  close(true);
                  page.history.react(message, emoji);
                }}
              >
                {emoji}
              </button>
            ))}
          </div>
        ) : (
          <button key={entry.kind} type="button" role="menuitem" class={entry.kind === "delete" ? "danger" : undefined} onClick={() => choose(entry)}>
            {entry.label}
          </button>
        ),
      )}
    </div>
  );
}

function EditDialog({ page }: { page: Page }) {
  const ui = historyUi(page);
  const id = ui.editing.value;
  if (id === null) return null;
  const message = page.conversation.find(id);
  if (!message) return null;
  return <EditForm key={id} page={page} message={message} />;
}

function EditForm({ page, message }: { page: Page; message: Message }) {
  const ui = historyUi(page);
  const [text, setText] = useState(message.text);
  const [waiting, setWaiting] = useState(false);
  const close = () => {
    if (!waiting) ui.editing.value = null;
  };
  const save = async () => {
    if (waiting) return;
    page.dialogError.value = "";
    setWaiting(true);
    const error = await page.history.saveEdit(message.id, text);
    setWaiting(false);
    if (error === "") ui.editing.value = null;
    else page.dialogError.value = error;
  };
  return (
    <Modal page={page} id="message-edit-dialog" title="Редактировать сообщение" onClose={close} escape={!waiting} closable={!waiting}>
      <form class="dialog-form" onSubmit={() => void save()}>
        <textarea id="message-edit-text" rows={4} maxLength={2000} value={text} disabled={waiting} onInput={(e) => setText(e.currentTarget.value)} />
        <div class="dialog-actions">
          <button type="button" class="close" disabled={waiting}>
            Отмена
          </button>
          <button type="submit" class="primary" disabled={waiting}>
            {waiting ? "Сохраняем…" : "Сохранить"}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function DeleteDialog({ page }: { page: Page }) {
  const ui = historyUi(page);
  const ids = ui.deleting.value;
  if (ids === null) return null;
  const conv = page.conversation;
  const chosen = ids.map((id) => conv.find(id)).filter((m): m is Message => m !== undefined);
  if (chosen.length === 0) return null;
  const confirmation = deleteConfirmation(chosen);
  const close = () => (ui.deleting.value = null);
  const run = (selfOnly: boolean) => {
    close();
    // Deleted messages leave the selection with their "messageDeleted".
    void page.history.deleteMessages(new Set(chosen.map((m) => m.id)), selfOnly);
  };
  return (
    <Modal page={page} id="message-delete-dialog" title={confirmation.title} onClose={close}>
      <p class="dialog-description">{confirmation.question}</p>
      <div class="dialog-actions">
        <button type="button" class="close">
          Отмена
        </button>
        {confirmation.selfOnlyOffered ? (
          <>
            <button type="button" id="delete-self" onClick={() => run(true)}>
              Удалить у себя
            </button>
            <button type="button" id="delete-all" class="primary danger" onClick={() => run(false)}>
              Удалить у всех
            </button>
          </>
        ) : (
          <button type="button" id="delete-all" class="primary danger" onClick={() => run(false)}>
            Удалить
          </button>
        )}
      </div>
    </Modal>
  );
}
