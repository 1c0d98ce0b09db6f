// The sidebar: the friends button, the direct-chat column, the channel list with its search,
// collapsing and reordering, and the own profile button.

import { signal, useComputed, type ReadonlySignal, type Signal } from "@preact/signals";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { kPreferencesPrefix } from "../desktop/preferences";
import { maskedId } from "../friends/masked_id";
import type { Feature } from "../capabilities";
import type { UpdateControls } from "../desktop/updates";
import type { PageStorage } from "../storage";
import * as cmd from "../protocol/commands";
import { holdsPermission } from "../protocol/permissions";
import type { Channel, DirectChat } from "../protocol/records";
import { kNetwork } from "../state/connection";
import { entryCount, filterChannels, kSearchThreshold, presenceSections } from "../state/lists";
import { dropsAfter, moveByStep, moveTo } from "../state/order";
import { badgeText, unreadWords } from "../state/presence";
import { useRovingList } from "../views/roving";
import { Avatar, type AvatarHost } from "../views/avatar";
import { ChannelMenu, channelMenu, type ChannelMenuHost, type MenuEntry } from "./channel_menu";
import { useDismiss } from "../views/dismiss";
import { directColumnSignal } from "./direct_column";
import { DragState, type DragItem } from "./drag";
import { RoomIconImage } from "./room_icon";
import { spacerStyle, spacerVariables, useGridWindow, useRowWindow } from "../views/virtual_list";
import "./sidebar.css";

// What the sidebar takes from the page besides the channel menu's needs: the search and the
// account switcher's state, the connection badge, the stored preferences, the update controls,
// the features the backend offers, opening a chat and reading the saved accounts again.
export interface SidebarHost extends ChannelMenuHost, AvatarHost {
  streamerOn(): boolean;
  readonly state: ChannelMenuHost["state"];
  readonly search: Signal<string>;
  readonly switcherOpen: Signal<boolean>;
  readonly signedOut: ReadonlySignal<boolean>;
  readonly network: ReadonlySignal<string>;
  readonly storage: PageStorage | null;
  readonly desktop: { readonly updates: UpdateControls };
  can(feature: Feature): boolean;
  openChat(id: string): void;
  loadAccounts(): Promise<void>;
}

// The presence popup: which entry it shows and where.
const popup = signal<{ entry: Channel; isRoom: boolean; x: number; y: number } | null>(null);
let popupTimer: ReturnType<typeof setTimeout> | undefined;
export const kPopupCloseMs = 220;

function showPopup(entry: Channel, isRoom: boolean, e: Event) {
  clearTimeout(popupTimer);
  const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
  popup.value = { entry, isRoom, x: box.right + 8, y: box.top };
}

function hidePopupSoon() {
  clearTimeout(popupTimer);
  popupTimer = setTimeout(() => (popup.value = null), kPopupCloseMs);
}

function Presence({ entry, isRoom }: { entry: Channel; isRoom: boolean }) {
  const hover = {
    onMouseEnter: (e: Event) => showPopup(entry, isRoom, e),
    onMouseLeave: hidePopupSoon,
    onFocus: (e: Event) => showPopup(entry, isRoom, e),
    onBlur: hidePopupSoon,
  };
  return (
    <>
      {entry.count !== undefined && entry.count > 0 && (
        <span class="people-count" {...hover}>
          {entry.count}
        </span>
      )}
      {entry.voiceMembers.length > 0 && <span class="on-air" aria-label="Сейчас в эфире" {...hover} />}
    </>
  );
}

export function ChannelPresence({ page }: { page: SidebarHost }) {
  const shown = popup.value;
  useEffect(() => {
    if (!shown) return;
    const close = () => (popup.value = null);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    window.addEventListener("scroll", close, true);
    window.addEventListener("resize", close);
    window.addEventListener("blur", close);
    document.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("scroll", close, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("blur", close);
      document.removeEventListener("keydown", onKey);
    };
  }, [shown !== null]);
  if (!shown) return null;
  const friends = page.state.friends.value;
  // Someone without a name shows their id, masked in streamer mode.
  const nameOf = (id: string) => friends.find((f) => f.friendId === id)?.name ?? maskedId(id, page.streamerOn());
  const sections = presenceSections(shown.entry, shown.isRoom, page.state.separateChat.value, nameOf);
  return (
    <div
      id="channel-presence"
      class="popover channel-presence"
      role="tooltip"
      style={{ left: `${shown.x}px`, top: `${shown.y}px` }}
      onMouseEnter={() => clearTimeout(popupTimer)}
      onMouseLeave={hidePopupSoon}
    >
      {sections.map((section) => (
        <section key={section.title}>
          <h4>{section.title}</h4>
          {section.names.length === 0 && section.title !== "В комнате никого нет" ? (
            <p class="empty-text">Никого</p>
          ) : (
            <ul>
              {section.names.map((name, i) => (
                <li key={i}>{name}</li>
              ))}
            </ul>
          )}
        </section>
      ))}
    </div>
  );
}

// The count as drawn, and in words for screen readers (a bare "1" after a name says nothing).
function Badge({ count }: { count: number }) {
  const text = badgeText(count);
  if (text === "") return null;
  return (
    <>
      <span class="unread-badge" aria-hidden="true">
        {text}
      </span>
      <span class="visually-hidden">, {unreadWords(count)}</span>
    </>
  );
}

// A row's unread count: the row is drawn again when its own count changes, not on every change
// of another chat's (the map is replaced as a whole). Rows are keyed by their chat's id.
function useUnread(page: SidebarHost, id: string): number {
  const unread = page.state.unread;
  return useComputed(() => unread.value.get(id) ?? 0).value;
}

// The space between direct chats (sidebar CSS); only the lines of them near the view are drawn.
const kDirectChatGap = 6;

function DirectChatRow({
  page,
  chat,
  current,
  pinned,
  online,
  onMenu,
}: {
  page: SidebarHost;
  chat: DirectChat;
  current: boolean;
  pinned: boolean;
  online: boolean;
  onMenu: (chat: DirectChat, x: number, y: number) => void;
}) {
  const unread = useUnread(page, chat.id);
  return (
    <li>
      <button
        type="button"
        class={current ? "direct-chat current" : "direct-chat"}
        data-id={chat.id}
        title={chat.name}
        aria-current={current ? "page" : undefined}
        onClick={() => page.openChat(chat.id)}
        onContextMenu={(e) => {
          e.preventDefault();
          onMenu(chat, e.clientX, e.clientY);
        }}
        onKeyDown={(e) => {
          if (e.key !== "ContextMenu" && !(e.key === "F10" && e.shiftKey)) return;
          e.preventDefault();
          const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
          onMenu(chat, box.left, box.bottom);
        }}
      >
        {/* Named by its content, the picture left out: the name, then the badge in words. */}
        <span class="visually-hidden">{chat.name}</span>
        <Avatar page={page} name={chat.name} avatarKey={page.state.avatars.value.get(chat.friendId) ?? ""} size={40} />
        {pinned && <span class="visually-hidden">, закреплён</span>}
        {pinned && <span class="pin-mark" aria-hidden="true" />}
        {online && <span class="presence-dot" aria-hidden="true" />}
        <Badge count={unread} />
      </button>
    </li>
  );
}

function DirectChats({ page }: { page: SidebarHost }) {
  const state = page.state;
  const [menu, setMenu] = useState<{ chat: DirectChat; x: number; y: number } | null>(null);
  const column = useMemo(() => directColumnSignal(state.directChats, state.pins), [state]);
  const chats = column.value;
  const pins = state.pins.value;
  const canPin = page.can("directChatPins") && state.subject.value !== "";
  const onlineFriends = new Set(state.friends.value.filter((f) => f.online).map((f) => f.friendId));
  const menuRef = useDismiss<HTMLDivElement>(menu !== null, () => setMenu(null));
  const scrollerRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const grid = useGridWindow(scrollerRef, listRef, chats.map((c) => c.id), kDirectChatGap);
  const roving = useRovingList(listRef, ".direct-chat");
  const openMenu = (chat: DirectChat, x: number, y: number) => setMenu({ chat, x, y });
  return (
    <div id="direct-chat-column" class="direct-chat-column" hidden={chats.length === 0}>
      <div ref={scrollerRef} class="direct-chats-scroller">
        <ul
          id="direct-chats"
          ref={listRef}
          class="direct-chats"
          aria-label="Личные чаты"
          style={spacerStyle(grid)}
          onKeyDown={roving.onKeyDown}
          onFocusIn={(e) => {
            roving.onFocusIn(e);
            grid.onFocusIn(e);
          }}
          onFocusOut={grid.onFocusOut}
        >
          {chats.slice(grid.start, grid.end).map((chat) => (
            <DirectChatRow
              key={chat.id}
              page={page}
              chat={chat}
              current={chat.id === state.chat.value}
              pinned={pins.includes(chat.id)}
              online={onlineFriends.has(chat.friendId)}
              onMenu={openMenu}
            />
          ))}
        </ul>
      </div>
      {menu && (
        <div id="direct-chat-menu" ref={menuRef} class="popover" role="menu" style={{ left: `${menu.x}px`, top: `${menu.y}px` }}>
          {canPin && (
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                const id = menu.chat.id;
                state.setPins(pins.includes(id) ? pins.filter((p) => p !== id) : [id, ...pins]);
                setMenu(null);
              }}
            >
              {pins.includes(menu.chat.id) ? "Открепить чат" : "Закрепить чат"}
            </button>
          )}
          {state.online.value && !menu.chat.closed && (
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                page.send({ type: "closeDirect", room: menu.chat.id });
                setMenu(null);
              }}
            >
              Закрыть чат
            </button>
          )}
        </div>
      )}
    </div>
  );
}

// The channel list's keyboard stops in the order drawn: channel heads and the rooms shown.
const kListStops = "#rooms .channel-open, #rooms .room:not(:disabled)";

// Moves the focus `step` stops on from `from` among those drawn; false at either end.
function stepInList(from: HTMLElement, step: number): boolean {
  const stops = [...document.querySelectorAll<HTMLElement>(kListStops)];
  const next = stops[stops.indexOf(from) + step];
  if (!next) return false;
  next.focus();
  return true;
}

// A row's classes: the open chat is "current", one with unread messages "unread".
function rowClass(base: string, current: boolean, unread: number): string {
  return base + (current ? " current" : "") + (unread > 0 ? " unread" : "");
}

// Rooms move in the server's order, only with the permission and more than one room.
export function canMoveRooms(channel: Channel): boolean {
  return channel.rooms.length > 1 && holdsPermission(channel, "moveRoom");
}

// `owner`: the channel whose "⋯" button opened the menu.
type OpenMenu = (entries: MenuEntry[], x: number, y: number, owner?: string) => void;

// The handle a row is dragged by: the mouse drags it natively, touch and pens by pointer.
function DragHandle({ drag, item, enabled }: { drag: DragState; item: DragItem; enabled: boolean }) {
  if (!enabled) return <span class="drag-handle" aria-hidden="true" />;
  return (
    <span
      class="drag-handle"
      aria-hidden="true"
      draggable={true}
      onDragStart={(e) => {
        e.dataTransfer?.setData("text/plain", item.id);
        drag.begin(item);
      }}
      onDragEnd={() => drag.end()}
      onPointerDown={(e) => {
        if (e.pointerType === "mouse") return;
        e.preventDefault();
        (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
        drag.begin(item, e.pointerId);
      }}
      onPointerMove={(e) => drag.moveTo(e.pointerId, e.clientX, e.clientY)}
      onPointerUp={(e) => drag.release(e.pointerId)}
      onPointerCancel={() => drag.end()}
    />
  );
}

// The native drag events of a row that accepts drops.
function dropProps(drag: DragState, item: DragItem) {
  const after = (e: DragEvent) => {
    const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
    return dropsAfter(e.clientY, box.top, box.height);
  };
  return {
    onDragOver: (e: DragEvent) => {
      if (!drag.accepts(item)) return;
      e.preventDefault();
      e.stopPropagation();
      drag.over(item, after(e));
    },
    onDrop: (e: DragEvent) => {
      if (!drag.accepts(item)) return;
      e.preventDefault();
      e.stopPropagation();
      drag.drop(item, after(e));
    },
  };
}

function dropClass(drag: DragState, id: string): string {
  const target = drag.target.value;
  const dragged = drag.item.value?.id === id ? " dragging" : "";
  if (target?.id !== id) return dragged;
  return dragged + (target.after ? " drop-after" : " drop-before");
}

function RoomRow({ page, channel, room, onMenu, drag }: { page: SidebarHost; channel: Channel; room: Channel; onMenu: OpenMenu; drag: DragState }) {
  const state = page.state;
  const closed = !room.canEnter;
  const movable = canMoveRooms(channel);
  const entries = channelMenu(channel, room);
  const item: DragItem = { kind: "room", id: room.id, channel: channel.id };
  const unread = useUnread(page, room.id);
  return (
    <li
      class={"room-row" + dropClass(drag, room.id)}
      data-drag-kind="room"
      data-drag-id={room.id}
      data-drag-channel={channel.id}
      {...(movable ? dropProps(drag, item) : {})}
    >
      {movable && <DragHandle drag={drag} item={item} enabled={true} />}
      <button
        type="button"
        class={rowClass("room", room.id === state.chat.value, unread)}
        aria-current={room.id === state.chat.value ? "page" : undefined}
        data-id={room.id}
        disabled={closed && !movable && entries.length === 0}
        aria-disabled={closed}
        onContextMenu={(e) => {
          if (entries.length === 0) return;
          e.preventDefault();
          onMenu(entries, e.clientX, e.clientY);
        }}
        onClick={() => {
          if (!closed) page.openChat(room.id);
        }}
        onKeyDown={(e) => {
          if ((e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) && entries.length > 0) {
            e.preventDefault();
            const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
            onMenu(entries, box.left, box.bottom);
            return;
          }
          if (!e.altKey && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
            e.preventDefault();
            stepInList(e.currentTarget as HTMLElement, e.key === "ArrowUp" ? -1 : 1);
            return;
          }
          if (e.key === "ArrowLeft" && !e.altKey) {
            e.preventDefault();
            (e.currentTarget as HTMLElement).closest("li.channel")?.querySelector<HTMLElement>(".channel-open")?.focus();
            return;
          }
          if (!movable || !e.altKey || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
          e.preventDefault();
          const i = channel.rooms.findIndex((r) => r.id === room.id);
          const down = e.key === "ArrowDown";
          const target = channel.rooms[down ? i + 1 : i - 1];
          if (target) page.send(cmd.moveRoom(channel.id, room.id, target.id, down));
        }}
      >
        <RoomIconImage icon={room.icon} title={true} />
        <span class="room-name">{closed ? `${room.name} · Вход закрыт` : room.name}</span>
        <Presence entry={room} isRoom={true} />
        <Badge count={unread} />
      </button>
    </li>
  );
}

function ChannelRow({
  page,
  channel,
  rooms,
  searching,
  drag,
  onMenu,
  menuOpen,
  onStep,
}: {
  page: SidebarHost;
  channel: Channel;
  rooms: Channel[];
  searching: boolean;
  drag: DragState;
  onMenu: OpenMenu;
  menuOpen: boolean;
  onStep: (channel: Channel, step: number) => void;
}) {
  const state = page.state;
  const expanded = searching || state.expanded.value.has(channel.id);
  const showAvatar = channelAvatarsShown(page);
  const item: DragItem = { kind: "channel", id: channel.id, channel: "" };
  const unread = useUnread(page, channel.id);
  return (
    <li class={"channel" + dropClass(drag, channel.id)} data-id={channel.id} data-drag-kind="channel" data-drag-id={channel.id} {...dropProps(drag, item)}>
      <div class="channel-head">
        <DragHandle drag={drag} item={item} enabled={!searching} />
        <button
          type="button"
          class={rowClass("channel-open", channel.id === state.chat.value, unread)}
          data-id={channel.id}
          aria-current={channel.id === state.chat.value ? "page" : undefined}
          onClick={() => page.openChat(channel.id)}
          onContextMenu={(e) => {
            e.preventDefault();
            onMenu(channelMenu(channel), e.clientX, e.clientY);
          }}
          aria-expanded={channel.rooms.length > 0 && !searching ? expanded : undefined}
          onKeyDown={(e) => {
            // The row's own menu and its rooms, from the keyboard (their buttons take no Tab stop).
            if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
              e.preventDefault();
              const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
              onMenu(channelMenu(channel), box.left, box.bottom, channel.id);
              return;
            }
            if ((e.key === "ArrowRight" && !expanded) || (e.key === "ArrowLeft" && expanded)) {
              if (channel.rooms.length === 0 || searching) return;
              e.preventDefault();
              state.toggleExpanded(channel.id);
              return;
            }
            if (e.key !== "ArrowUp" && e.key !== "ArrowDown") return;
            e.preventDefault();
            if (!e.altKey) {
              const step = e.key === "ArrowUp" ? -1 : 1;
              // Into the rooms shown, else to the next channel (drawn in first when off the list).
              if (!stepInList(e.currentTarget as HTMLElement, step)) onStep(channel, step);
              return;
            }
            state.setOrder(moveByStep(state.channelIds(), channel.id, e.key === "ArrowUp" ? -1 : 1));
            // The row moved: keep the focus on it for the next step.
            setTimeout(() => {
              const rows = document.querySelectorAll<HTMLElement>("#rooms li.channel");
              const row = [...rows].find((r) => r.dataset.id === channel.id);
              row?.querySelector<HTMLElement>(".channel-open")?.focus();
            }, 0);
          }}
        >
          <Avatar page={page} name={channel.name} avatarKey={showAvatar ? channel.avatar : ""} size={28} />
          <span class="channel-name">{channel.name}</span>
          {channel.owner && <span class="crown" title="Ваш канал" aria-label="Ваш канал" />}
          <Presence entry={channel} isRoom={false} />
          <Badge count={unread} />
        </button>
        {/* The tooltips of these two are the page's own ("tip"): drawn beside the button, they
            never cover the menu below it, and they read the current state at once (a native one
            keeps its old text while the pointer rests). */}
        <button
          type="button"
          class="channel-menu-button icon-button tip"
          tabIndex={-1}
          aria-label="Действия с каналом"
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          onClick={(e) => {
            const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
            onMenu(channelMenu(channel), box.left, box.bottom, channel.id);
          }}
        >
          ⋯
        </button>
        {channel.rooms.length > 0 && !searching && (
          <button
            type="button"
            class="rooms-toggle icon-button tip"
            tabIndex={-1}
            aria-expanded={expanded}
            aria-label={expanded ? "Свернуть комнаты" : "Развернуть комнаты"}
            onClick={() => state.toggleExpanded(channel.id)}
          >
            {expanded ? "▾" : "▸"}
          </button>
        )}
      </div>
      {expanded && rooms.length > 0 && (
        <ul class="channel-rooms">
          {rooms.map((room) => (
            <RoomRow key={room.id} page={page} channel={channel} room={room} onMenu={onMenu} drag={drag} />
          ))}
        </ul>
      )}
    </li>
  );
}

// "showChannelAvatars" of the account's preferences (on unless switched off).
function channelAvatarsShown(page: SidebarHost): boolean {
  const subject = page.state.subject.value;
  const prefs = subject === "" ? undefined : page.storage?.get(kPreferencesPrefix + subject);
  return !(typeof prefs === "object" && prefs !== null && (prefs as Record<string, unknown>).showChannelAvatars === false);
}

// What a drop does: channels take the new local order, rooms ask the server to move.
export function applyDrop(page: SidebarHost, item: DragItem, target: DragItem, after: boolean): void {
  const state = page.state;
  if (item.kind === "channel") {
    state.setOrder(moveTo(state.channelIds(), item.id, target.id, after));
    return;
  }
  const channel = state.channels.value.find((c) => c.id === item.channel);
  if (!channel || !canMoveRooms(channel)) return;
  if (!channel.rooms.some((r) => r.id === item.id) || !channel.rooms.some((r) => r.id === target.id)) return;
  page.send(cmd.moveRoom(channel.id, item.id, target.id, after));
}

// The channel list draws only the rows near its view; until a row is measured it counts as a
// channel head and its shown rooms (sidebar CSS: 36 px heads and 30 px rooms, 2 px apart).
const kChannelRowPitch = 38;
const kRoomRowPitch = 32;
const kChannelGap = 2;

// On servers with separate chat the current call is opened like a chat: listed first.
function CurrentCall({ page }: { page: SidebarHost }) {
  const state = page.state;
  const call = state.call.value;
  if (!call || !state.separateChat.value) return null;
  return (
    <button id="current-call" type="button" class={rowClass("current-call", state.chat.value === call.id, 0)} onClick={() => page.openChat(call.id)}>
      {"Звонок · " + call.name}
    </button>
  );
}

function ChannelList({ page }: { page: SidebarHost }) {
  const state = page.state;
  const drag = useMemo(() => new DragState((item, target, after) => applyDrop(page, item, target, after)), [page]);
  const live = state.channels.value;
  // While a drag runs the list keeps the rows it started with.
  const frozen = useRef<Channel[] | null>(null);
  const dragging = drag.item.value !== null;
  if (dragging && frozen.current === null) frozen.current = live;
  if (!dragging) frozen.current = null;
  const channels = frozen.current ?? live;
  const subject = state.subject.value;
  const online = state.online.value;
  // A change of account or the connection ending ends any drag.
  useEffect(() => drag.end(), [subject, online]);
  const showSearch = entryCount(channels) > kSearchThreshold;
  const query = showSearch ? page.search.value : "";
  const views = filterChannels(channels, query);
  const [menu, setMenu] = useState<{ entries: MenuEntry[]; x: number; y: number; owner: string } | null>(null);
  // The "⋯" button toggles its own menu (the popover leaves presses on its opener to it).
  const onMenu: OpenMenu = (entries, x, y, owner = "") => setMenu((open) => (owner !== "" && open?.owner === owner ? null : { entries, x, y, owner }));
  const searching = query.trim() !== "";
  const listRef = useRef<HTMLUListElement>(null);
  const expanded = state.expanded.value;
  // A row's height follows the rooms it shows, so they are part of its key.
  const keys = views.map(({ channel, rooms }) => (searching || expanded.has(channel.id) ? `${channel.id} ${rooms.length}` : channel.id));
  const draggedChannel = drag.item.value === null ? "" : drag.item.value.kind === "channel" ? drag.item.value.id : drag.item.value.channel;
  const win = useRowWindow(listRef, {
    keys,
    estimate: (i) => kChannelRowPitch + (keys[i]!.includes(" ") ? views[i]!.rooms.length * kRoomRowPitch : 0),
    gap: kChannelGap,
    keep: draggedChannel === "" ? -1 : views.findIndex((v) => v.channel.id === draggedChannel),
  });
  const onStep = (channel: Channel, step: number) => {
    const index = views.findIndex((v) => v.channel.id === channel.id) + step;
    if (index < 0 || index >= views.length) return;
    win.reveal(index, (row) => row.querySelector<HTMLElement>(".channel-open")?.focus());
  };
  // The list is one Tab stop; its rows' own keys walk it.
  const roving = useRovingList(listRef, ".channel-open, .room:not(:disabled)");
  return (
    <div class="channel-list">
      <CurrentCall page={page} />
      {menu && <ChannelMenu page={page} menu={menu} onClose={() => setMenu(null)} />}
      {showSearch && (
        <input
          id="room-search"
          type="search"
          placeholder="Поиск каналов и комнат"
          aria-label="Поиск каналов и комнат"
          value={page.search.value}
          onInput={(e) => (page.search.value = e.currentTarget.value)}
        />
      )}
      <ul
        id="rooms"
        ref={listRef}
        class="rooms"
        aria-label="Каналы"
        style={spacerVariables(win)}
        onFocusIn={(e) => {
          roving.onFocusIn(e);
          win.onFocusIn(e);
        }}
        onFocusOut={win.onFocusOut}
      >
        {views.slice(win.start, win.end).map(({ channel, rooms }) => (
          <ChannelRow
            key={channel.id}
            page={page}
            channel={channel}
            rooms={rooms}
            searching={searching}
            drag={drag}
            onMenu={onMenu}
            menuOpen={menu?.owner === channel.id}
            onStep={onStep}
          />
        ))}
      </ul>
      {channels.length === 0 && <p class="empty-text">Пока нет каналов</p>}
      {channels.length > 0 && views.length === 0 && <p class="empty-text">Каналы и комнаты не найдены</p>}
    </div>
  );
}

// The update rail: the available version and what pressing it does.
function UpdateRail({ page }: { page: SidebarHost }) {
  const updates = page.desktop.updates;
  const text = updates.railText.value;
  if (text === "") return null;
  const action = updates.action.value;
  return (
    <button
      id="restart-update"
      type="button"
      class="update-rail"
      disabled={action === "restarting" || action === "afterAir" || action === "loading"}
      title={action === "restart" ? updates.restartTitle() : undefined}
      onClick={() => updates.press()}
    >
      {text}
    </button>
  );
}

// The colour class of the own network state line.
function networkClass(network: string): string {
  if (network === kNetwork.online) return "online";
  if (network === kNetwork.away || network === kNetwork.local) return "away";
  if (network === kNetwork.connecting) return "connecting";
  return "offline";
}

export function Sidebar({ page }: { page: SidebarHost }) {
  const state = page.state;
  const requests = state.requests.value.length;
  const home = !page.signedOut.value && state.chat.value === "";
  return (
    <nav id="sidebar" class="sidebar" aria-label="Чаты">
      <div id="sidebar-logo" class="sidebar-logo">
        <span class="window-mark" aria-hidden="true">M</span> Mervik
      </div>
      <button
        id="home-button"
        type="button"
        class={home ? "home-button current" : "home-button"}
        aria-current={home ? "page" : undefined}
        onClick={() => page.openChat("")}
      >
        <svg class="home-icon" viewBox="0 0 20 20" aria-hidden="true">
          <circle cx="7.5" cy="7" r="3" />
          <path d="M2 16.5c.6-3 2.8-4.6 5.5-4.6s4.9 1.6 5.5 4.6" />
          <path d="M13 4.3a2.8 2.8 0 0 1 0 5.4M15 12.4c1.6.6 2.6 2 3 4.1" />
        </svg>
        <span class="home-label">Друзья</span>
        {requests > 0 && (
          <>
            <span class="unread-badge" aria-hidden="true">
              {requests}
            </span>
            <span class="visually-hidden">, заявок в друзья: {requests}</span>
          </>
        )}
      </button>
      <DirectChats page={page} />
      <ChannelList page={page} />
      <ChannelPresence page={page} />
      <UpdateRail page={page} />
      <button
        id="self-profile"
        type="button"
        class="self-profile"
        aria-haspopup="menu"
        aria-expanded={page.switcherOpen.value}
        onClick={() => {
          page.switcherOpen.value = !page.switcherOpen.value;
          if (page.switcherOpen.value) void page.loadAccounts();
        }}
      >
        <Avatar page={page} name={state.name.value} avatarKey={state.avatars.value.get(state.friendId.value) ?? ""} />
        <span class="self-text">
          <span class="self-name">{state.name.value || "Мой аккаунт"}</span>
          <span id="network-state" class={`network-state ${networkClass(page.network.value)}`} role="status">
            {page.network.value}
          </span>
        </span>
      </button>
    </nav>
  );
}
