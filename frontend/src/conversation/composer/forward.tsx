// The forward dialog: targets, search and the send through the outbox.

import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ForwardRequest } from "../outbox";
import type { ConversationViewHost } from "../views/view_host";
import { newClientTag } from "../../protocol/commands";
import { ForwardTags } from "../../protocol/requests";
import { Avatar } from "../../views/avatar";
import { Modal } from "../../views/dialog";
import { filterTargets, forwardTargets, stillOffered, type ForwardChoice, type ForwardLists } from "./forward_targets";
import { chatSource } from "./rules";
import "./composer.css";

export const kForwardTexts = {
  one: "Переслать сообщение",
  many: "Переслать сообщения",
  search: "Поиск",
  chats: "Чаты",
  channels: "Каналы",
  friendsWithoutChat: "Друзья без чата",
  send: "Переслать",
  sending: "Пересылаем…",
  cancel: "Отмена",
  unavailable: "Чат недоступен",
  sentOne: "Сообщение переслано",
  sentMany: "Сообщения пересланы",
  empty: "Ничего не найдено",
} as const;

let openings = 0;

// Opens the dialog for messages of the open chat, in display order.
export function openForward(page: ConversationViewHost, messageIds: readonly string[]): void {
  const chat = page.state.chat.value;
  if (chat === "" || messageIds.length === 0) return;
  page.outbox.forwarding.value = { chat, messageIds: [...messageIds], opened: ++openings };
}

export function ForwardDialog({ page }: { page: ConversationViewHost }) {
  const request = page.outbox.forwarding.value;
  if (!request) return null;
  return <ForwardBody key={request.opened} page={page} request={request} />;
}

function currentLists(page: ConversationViewHost): ForwardLists {
  const state = page.state;
  return forwardTargets({
    friends: state.friends.value,
    directChats: state.directChats.value,
    pins: state.pins.value,
    channels: state.channels.value,
    source: (chat) => chatSource(state, chat),
    now: Date.now(),
  });
}

function ForwardBody({ page, request }: { page: ConversationViewHost; request: ForwardRequest }) {
  const [query, setQuery] = useState("");
  const [tab, setTab] = useState<"chats" | "channels">("chats");
  const [picked, setPicked] = useState<ForwardChoice | null>(null);
  const [sending, setSending] = useState(false);
  // One dialog's tags: a second try to the same target is the same request.
  const tags = useMemo(() => new ForwardTags(() => newClientTag()), []);
  const listRef = useRef<HTMLDivElement>(null);
  const sendRef = useRef<HTMLButtonElement>(null);
  // Set when a target was picked: "Переслать" takes the focus once it is enabled.
  const focusSend = useRef(false);
  useEffect(() => {
    if (!focusSend.current || picked === null) return;
    focusSend.current = false;
    sendRef.current?.focus();
  }, [picked]);
  const many = request.messageIds.length > 1;
  const lists = filterTargets(currentLists(page), query);
  const shown = tab === "chats" ? [...lists.chats, ...lists.friends] : lists.channels;

  const close = () => {
    if (page.outbox.forwarding.value?.opened === request.opened) page.outbox.forwarding.value = null;
  };

  const targets = (): HTMLButtonElement[] => [...(listRef.current?.querySelectorAll<HTMLButtonElement>("button.forward-target") ?? [])];

  const pick = (choice: ForwardChoice) => {
    focusSend.current = true;
    setPicked(choice);
    page.dialogError.value = "";
    if (picked?.key === choice.key) sendRef.current?.focus();
  };

  const submit = async () => {
    if (!picked || sending) return;
    if (!stillOffered(currentLists(page), picked.key)) {
      setPicked(null);
      page.report(kForwardTexts.unavailable);
      return;
    }
    setSending(true);
    page.dialogError.value = "";
    const outcome = await page.outbox.forward(request.chat, request.messageIds, picked.target, tags.tagFor(picked.target));
    const open = page.outbox.forwarding.value?.opened === request.opened;
    if (open) setSending(false);
    if (!outcome.ok) {
      if (open) page.report(outcome.error);
      return;
    }
    close();
    if (page.conversation.chat.value === request.chat) page.conversation.clearSelection();
    page.notice.showInArea(many ? kForwardTexts.sentMany : kForwardTexts.sentOne);
  };

  const row = (choice: ForwardChoice) => (
    <li key={choice.key}>
      <button
        type="button"
        class={`forward-target${choice.room ? " forward-room" : ""}${picked?.key === choice.key ? " picked" : ""}`}
        data-key={choice.key}
        aria-pressed={picked?.key === choice.key}
        onClick={() => pick(choice)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            pick(choice);
          } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            const all = targets();
            const at = all.indexOf(e.currentTarget);
            all[Math.max(0, Math.min(all.length - 1, at + (e.key === "ArrowDown" ? 1 : -1)))]?.focus();
          }
        }}
      >
        {!choice.room && <Avatar page={page} name={choice.name} avatarKey="" size={28} />}
        <span class="forward-name">{choice.name}</span>
        {choice.room && <span class="forward-channel">{choice.channel}</span>}
      </button>
    </li>
  );

  return (
    <Modal page={page} id="forward-dialog" title={many ? kForwardTexts.many : kForwardTexts.one} onClose={close}>
      <input
        id="forward-search"
        type="search"
        class="forward-search"
        placeholder={kForwardTexts.search}
        aria-label={kForwardTexts.search}
        value={query}
        onInput={(e) => setQuery(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown" || e.key === "Enter") {
            e.preventDefault();
            targets()[0]?.focus();
          }
        }}
      />
      <div class="forward-tabs" role="tablist">
        {(["chats", "channels"] as const).map((t) => (
          <button key={t} type="button" role="tab" id={`forward-tab-${t}`} class={`forward-tab${tab === t ? " current" : ""}`} aria-selected={tab === t} onClick={() => setTab(t)}>
            {kForwardTexts[t]}
          </button>
        ))}
      </div>
      <div id="forward-targets" class="forward-targets" ref={listRef} role="tabpanel" aria-labelledby={`forward-tab-${tab}`}>
        {tab === "chats" ? (
          <>
            {lists.chats.length > 0 && <ul class="forward-list">{lists.chats.map(row)}</ul>}
            {lists.friends.length > 0 && (
              <>
                <h3 class="forward-heading">{kForwardTexts.friendsWithoutChat}</h3>
                <ul class="forward-list">{lists.friends.map(row)}</ul>
              </>
            )}
          </>
        ) : (
          lists.channels.length > 0 && <ul class="forward-list">{lists.channels.map(row)}</ul>
        )}
        {shown.length === 0 && <p class="empty-text">{kForwardTexts.empty}</p>}
      </div>
      <div class="dialog-actions">
        <button type="button" class="close">
          {kForwardTexts.cancel}
        </button>
        <button type="button" id="forward-send" ref={sendRef} class="primary" disabled={picked === null || sending} onClick={() => void submit()}>
          {sending ? kForwardTexts.sending : kForwardTexts.send}
        </button>
      </div>
    </Modal>
  );
}
