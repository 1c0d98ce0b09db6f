// The friends view: room invitations, friend requests, the online / away / offline groups with
// their rows and menu, adding a friend, and the sent requests.

import { useMemo, useRef, useState } from "preact/hooks";
import type { ReadonlySignal } from "@preact/signals";
import type { Command } from "../commands";
import type { Protocol } from "../protocol/protocol";
import type { ClientState } from "../state/client";
import * as cmd from "../protocol/commands";
import { hasFlag } from "../protocol/flags";
import type { Friend, RoomInvite } from "../protocol/records";
import { isPublicFriendId } from "../protocol/state";
import { gameName, groupFriends } from "../state/lists";
import { presenceText, requestsHeading } from "../state/presence";
import { Avatar, type AvatarHost } from "../views/avatar";
import { Modal, type ModalHost } from "../views/dialog";
import { useDismiss } from "../views/dismiss";
import { ListStack, spacerStyle, useRowWindow } from "../views/virtual_list";
import { MaskedId } from "./masked_id";

// A friend row's height with the list's gap, until one is measured.
const kFriendRowPitch = 56;
const kFriendGap = 4;

export function inviteText(invite: RoomInvite): string {
  if (!invite.voice) return `${invite.from} приглашает вас в комнату «${invite.name}» канала «${invite.channel}».`;
  const place = invite.room === invite.channelId || invite.name === "" ? `канала «${invite.channel}»` : `комнаты «${invite.name}» канала «${invite.channel}»`;
  return `${invite.from} приглашает вас в эфир ${place}.`;
}

export function removalText(name: string, friendId: string, streamer: boolean): string {
  return streamer ? `Вы и ${name} исчезнете из списков друзей друг друга.` : `Вы и ${name} (ID ${friendId}) исчезнете из списков друзей друг друга.`;
}

// What the friends view takes from the page: the client state and the minute clock, the
// protocol for adding a friend, commands, opening a chat and copying an id.
export interface FriendsHost extends ModalHost, AvatarHost {
  readonly state: ClientState;
  readonly now: ReadonlySignal<Date>;
  readonly protocol: Protocol | null;
  send(command: Command): void;
  openChat(id: string): void;
  copy(text: string, failure?: string): Promise<boolean>;
  // Streamer mode is on (ids show their masked text).
  streamerOn(): boolean;
}

export function RoomInvites({ page }: { page: FriendsHost }) {
  const invites = page.state.roomInvites.value;
  if (invites.length === 0) return null;
  return (
    <section id="room-invites" class="room-invites">
      {invites.map((invite) => (
        <div key={invite.id} class="invite-card">
          <p>{inviteText(invite)}</p>
          <button type="button" class="primary" onClick={() => page.send(cmd.answerRoomInvite("acceptRoomInvite", invite.room, invite.id))}>
            {invite.voice ? "Войти в эфир" : "Принять"}
          </button>
          <button
            type="button"
            onClick={() => page.send(cmd.answerRoomInvite(invite.voice ? "declineVoiceInvite" : "declineRoomInvite", invite.room, invite.id))}
          >
            Отказаться
          </button>
        </div>
      ))}
    </section>
  );
}

function Requests({ page }: { page: FriendsHost }) {
  const state = page.state;
  const requests = [...state.requests.value].reverse();
  if (requests.length === 0) return null;
  const declineAll = () => {
    if (hasFlag(state.flags.value, "declineAllFriendRequests")) page.send(cmd.declineAllFriendRequests());
    else for (const r of requests) page.send(cmd.declineFriend(r.id));
  };
  return (
    <section id="request-section" class="request-section">
      <header class="section-head">
        <h2>{requestsHeading(requests.length)}</h2>
        {requests.length > 1 && (
          <button type="button" class="link" onClick={declineAll}>
            Отклонить все
          </button>
        )}
      </header>
      <ul class="request-list">
        {requests.map((r) => (
          <li key={r.id} class="friend-row" data-id={r.id}>
            <Avatar page={page} name={r.name} avatarKey={state.avatars.value.get(r.friendId) ?? ""} />
            <span class="friend-text">
              <span class="friend-name">{r.name}</span>
              <MaskedId class="friend-id" id={r.friendId} streamer={page.streamerOn()} />
            </span>
            <button type="button" class="primary" onClick={() => page.send(cmd.acceptFriend(r.id))}>
              Принять
            </button>
            <button type="button" onClick={() => page.send(cmd.declineFriend(r.id))}>
              Отклонить
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function locationText(page: FriendsHost, f: Friend): string {
  if (!f.location) return "";
  const channel = page.state.channels.value.find((c) => c.id === f.location!.channelId);
  if (!channel) return "";
  const room = channel.rooms.find((r) => r.id === f.location!.roomId);
  return `Сейчас здесь: ${channel.name}${room ? " · " + room.name : ""}`;
}

export interface FriendMenuEntry {
  label: string;
  run: () => void;
}

// The friend menu: the channel and room the friend is in, and adding to the current call.
export function friendMenu(page: FriendsHost, friend: Friend): FriendMenuEntry[] {
  const state = page.state;
  const entries: FriendMenuEntry[] = [];
  const loc = friend.location;
  if (loc && state.channels.value.some((c) => c.id === loc.channelId)) {
    entries.push({ label: "Открыть канал", run: () => page.openChat(loc.channelId) });
    if (loc.roomId !== "") entries.push({ label: "Открыть комнату", run: () => page.openChat(loc.roomId) });
  }
  const call = state.call.value;
  if (call && friend.canInviteToCall) entries.push({ label: "Добавить в конференцию", run: () => page.send(cmd.inviteCall(call.id, friend.id)) });
  return entries;
}

function FriendRow({
  page,
  friend,
  onRemove,
  onMenu,
  onStep,
  active,
}: {
  page: FriendsHost;
  friend: Friend;
  onRemove: (f: Friend) => void;
  onMenu: (f: Friend, x: number, y: number) => void;
  onStep: (f: Friend, step: number) => void;
  // The row Tab reaches in its list (with its buttons); the arrows reach the others.
  active: boolean;
}) {
  const stop = active ? 0 : -1;
  const state = page.state;
  const online = state.online.value;
  const hasDirect = state.flags.value.directChats;
  const location = locationText(page, friend);
  const game = gameName(friend.steamGame);
  return (
    <li
      class="friend-row"
      data-id={friend.id}
      tabIndex={stop}
      onContextMenu={(e) => {
        e.preventDefault();
        onMenu(friend, e.clientX, e.clientY);
      }}
      onKeyDown={(e) => {
        if ((e.key === "ArrowDown" || e.key === "ArrowUp") && e.target === e.currentTarget && !e.altKey) {
          e.preventDefault();
          onStep(friend, e.key === "ArrowDown" ? 1 : -1);
          return;
        }
        if (e.key !== "ContextMenu" && !(e.shiftKey && e.key === "F10")) return;
        e.preventDefault();
        const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
        onMenu(friend, box.left + 24, box.bottom);
      }}
    >
      <Avatar page={page} name={friend.name} avatarKey={state.avatars.value.get(friend.friendId) ?? ""} />
      <span class="friend-text">
        <span class="friend-name">{friend.name}</span>
        <MaskedId class="friend-id" id={friend.friendId} streamer={page.streamerOn()} />
        <span class="friend-presence">{presenceText(friend, page.now.value)}</span>
        {friend.platforms.mobile && <span class="platform">Телефон</span>}
        {friend.platforms.desktop && <span class="platform">Компьютер</span>}
        {location !== "" && <span class="friend-location">{location}</span>}
        {game !== "" && friend.away && <span class="friend-game">Играет в {game}</span>}
      </span>
      {hasDirect && (
        <button type="button" tabIndex={stop} onClick={() => page.send(cmd.openDirect(friend.id))}>
          Написать
        </button>
      )}
      {friend.online && (
        <button type="button" tabIndex={stop} disabled={!online || state.call.value !== null} onClick={() => page.send(cmd.call([friend.id]))}>
          Позвонить
        </button>
      )}
      <button type="button" class="icon-button danger" tabIndex={stop} title="Удалить из друзей" aria-label="Удалить из друзей" onClick={() => onRemove(friend)}>
        ×
      </button>
    </li>
  );
}

function Group({
  page,
  id,
  title,
  friends,
  stack,
  onRemove,
  onMenu,
}: {
  page: FriendsHost;
  id: string;
  title: string;
  friends: Friend[];
  stack: ListStack;
  onRemove: (f: Friend) => void;
  onMenu: (f: Friend, x: number, y: number) => void;
}) {
  if (friends.length === 0) return null;
  return (
    <section id={`${id}-group`} class="friend-group">
      <h3>
        {title} <span id={`${id}-count`}>{friends.length}</span>
      </h3>
      <FriendList page={page} id={id} friends={friends} stack={stack} onRemove={onRemove} onMenu={onMenu} />
    </section>
  );
}

// A group's rows; only those near the view are drawn. Arrow keys move between the rows.
function FriendList({
  page,
  id,
  friends,
  stack,
  onRemove,
  onMenu,
}: {
  page: FriendsHost;
  id: string;
  friends: Friend[];
  stack: ListStack;
  onRemove: (f: Friend) => void;
  onMenu: (f: Friend, x: number, y: number) => void;
}) {
  const listRef = useRef<HTMLUListElement>(null);
  const win = useRowWindow(listRef, { keys: friends.map((f) => f.id), estimate: () => kFriendRowPitch, gap: kFriendGap, stack: { lists: stack, id } });
  const onStep = (f: Friend, step: number) => {
    const index = friends.findIndex((x) => x.id === f.id) + step;
    if (index < 0 || index >= friends.length) return;
    win.reveal(index, (row) => row.focus());
  };
  // The list is one Tab stop: the row the keyboard was last on, or the first drawn one.
  const [last, setLast] = useState("");
  const drawn = friends.slice(win.start, win.end);
  const active = drawn.some((f) => f.id === last) ? last : (drawn[0]?.id ?? "");
  return (
    <ul
      id={`${id}-friends`}
      ref={listRef}
      class="friend-list"
      style={spacerStyle(win)}
      onFocusIn={(e) => {
        const row = (e.target as Element).closest<HTMLElement>("li.friend-row");
        if (row?.dataset.id) setLast(row.dataset.id);
        win.onFocusIn(e);
      }}
      onFocusOut={win.onFocusOut}
    >
      {drawn.map((f) => (
        <FriendRow key={f.id} page={page} friend={f} onRemove={onRemove} onMenu={onMenu} onStep={onStep} active={f.id === active} />
      ))}
    </ul>
  );
}

// The group call picker: at most kMaxCallTargets friends who are online.
function CallPicker({ page, online }: { page: FriendsHost; online: Friend[] }) {
  const [open, setOpen] = useState(false);
  const [chosen, setChosen] = useState<string[]>([]);
  if (online.length < 2) return null;
  if (!open) {
    return (
      <button id="group-call" type="button" disabled={!page.state.online.value || page.state.call.value !== null} onClick={() => setOpen(true)}>
        Групповой звонок
      </button>
    );
  }
  const toggle = (id: string) =>
    setChosen((list) => (list.includes(id) ? list.filter((x) => x !== id) : list.length >= cmd.kMaxCallTargets ? list : [...list, id]));
  return (
    <div id="call-picker" class="call-picker">
      <ul>
        {online.map((f) => (
          <li key={f.id}>
            <label>
              <input
                type="checkbox"
                checked={chosen.includes(f.id)}
                disabled={!chosen.includes(f.id) && chosen.length >= cmd.kMaxCallTargets}
                onChange={() => toggle(f.id)}
              />
              {f.name}
            </label>
          </li>
        ))}
      </ul>
      <div class="dialog-actions">
        <button type="button" onClick={() => setOpen(false)}>
          Отмена
        </button>
        <button
          type="button"
          class="primary"
          disabled={chosen.length === 0}
          onClick={() => {
            page.send(cmd.call(chosen));
            setChosen([]);
            setOpen(false);
          }}
        >
          {`Позвонить (${chosen.length})`}
        </button>
      </div>
    </div>
  );
}

function AddFriend({ page }: { page: FriendsHost }) {
  const [open, setOpen] = useState(false);
  const [id, setId] = useState("");
  const [error, setError] = useState("");
  const [sending, setSending] = useState(false);
  // The form stays open until the server lists the id among the sent requests; a refusal stays
  // in the form (the server's own text also reaches the notice area).
  const submit = async () => {
    if (sending) return;
    const value = id.trim();
    if (!isPublicFriendId(value)) {
      setError("Введите восьмизначный ID");
      return;
    }
    if (page.state.outgoing.value.includes(value)) {
      setError("Заявка уже отправлена");
      return;
    }
    setError("");
    if (!page.protocol) return;
    setSending(true);
    const outcome = await page.protocol.addFriend(value);
    setSending(false);
    if (outcome.ok) {
      setId("");
      setOpen(false);
    } else {
      setError(outcome.error);
    }
  };
  if (!open) {
    return (
      <button id="add-friend" type="button" class="primary" onClick={() => setOpen(true)}>
        Добавить друга
      </button>
    );
  }
  return (
    <form
      id="add-friend-form"
      class="add-friend"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <input id="friend-id-input" inputMode="numeric" maxLength={8} placeholder="ID друга" aria-label="ID друга" value={id} onInput={(e) => setId(e.currentTarget.value)} />
      <button type="submit" class="primary" disabled={sending}>
        Отправить заявку
      </button>
      <button type="button" onClick={() => setOpen(false)}>
        Отмена
      </button>
      {error !== "" && (
        <p class="dialog-error" role="alert">
          {error}
        </p>
      )}
    </form>
  );
}

export function Home({ page }: { page: FriendsHost }) {
  const state = page.state;
  const groups = groupFriends(state.friends.value);
  const outgoing = state.outgoing.value;
  const [removing, setRemoving] = useState<Friend | null>(null);
  const [menu, setMenu] = useState<{ entries: FriendMenuEntry[]; x: number; y: number } | null>(null);
  const onMenu = (f: Friend, x: number, y: number) => {
    const entries = friendMenu(page, f);
    setMenu(entries.length > 0 ? { entries, x, y } : null);
  };
  const menuRef = useDismiss<HTMLDivElement>(menu !== null, () => setMenu(null));
  const stack = useMemo(() => new ListStack(["online", "away", "offline"]), []);
  return (
    <section id="home" class="home">
      <RoomInvites page={page} />
      <Requests page={page} />
      <header class="home-head">
        <h2>Друзья</h2>
        <CallPicker page={page} online={groups.online} />
        <AddFriend page={page} />
      </header>
      <Group page={page} id="online" title="В сети" friends={groups.online} stack={stack} onRemove={setRemoving} onMenu={onMenu} />
      <Group page={page} id="away" title="Нет на месте" friends={groups.away} stack={stack} onRemove={setRemoving} onMenu={onMenu} />
      <Group page={page} id="offline" title="Не в сети" friends={groups.offline} stack={stack} onRemove={setRemoving} onMenu={onMenu} />
      {state.friends.value.length === 0 && <p class="empty-text">Добавьте друзей по их ID, чтобы общаться и звонить.</p>}
      {outgoing.length > 0 && (
        <section id="outgoing-section" class="outgoing-section">
          <h3>Отправленные заявки</h3>
          <ul>
            {outgoing.map((id) => (
              <li key={id}>
                <MaskedId id={id} streamer={page.streamerOn()} />
                <button type="button" class="link" onClick={() => void page.copy(id)}>
                  Копировать
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      {menu && (
        <div
          id="friend-menu"
          ref={menuRef}
          class="popover"
          role="menu"
          style={{ left: `${menu.x}px`, top: `${menu.y}px` }}
        >
          {menu.entries.map((entry) => (
            <button
              key={entry.label}
              type="button"
              role="menuitem"
              onClick={() => {
                setMenu(null);
                entry.run();
              }}
            >
              {entry.label}
            </button>
          ))}
        </div>
      )}
      {removing && (
        <Modal page={page} id="remove-friend-dialog" title="Удалить из друзей?" onClose={() => setRemoving(null)}>
          <p class="dialog-description">{removalText(removing.name, removing.friendId, page.streamerOn())}</p>
          <div class="dialog-actions">
            <button type="button" class="close">
              Отмена
            </button>
            <button
              type="button"
              class="danger"
              onClick={() => {
                page.send(cmd.removeFriend(removing.id));
                setRemoving(null);
              }}
            >
              Удалить
            </button>
          </div>
        </Modal>
      )}
    </section>
  );
}
