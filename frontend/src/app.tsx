// The shell of the page: the window bar (in a frameless window), the sidebar, the header, the
// main region (sign-in panel, friends view or the open chat), the dialogs and the notice area.

import { useComputed } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { onRegionKey } from "./views/regions";
import type { Page } from "./page";
import type { ResizeEdge } from "./runtime";
import { WindowBar } from "./views/window_bar";
import { Home, RoomInvites } from "./friends/home";
import { IncomingCalls } from "./views/incoming";
import { Sidebar } from "./channels/sidebar";
import { AccountSwitcher, AuthPanel, Dialogs } from "./accounts/signin";
import { Composer } from "./conversation/composer/composer";
import { ForwardDialog } from "./conversation/composer/forward";
import { History } from "./conversation/views/history";
import { friendActivityText } from "./conversation/activity";
import { presenceText } from "./state/presence";
import { VoiceTransferDialog } from "./views/voice_transfer";
import { ImageViewer } from "./attachments/image_viewer";
import { SettingsDialog } from "./settings/dialog";
import { TransferBars } from "./attachments/transfer_bars";
import { VoiceSlot } from "./voice/slot";
import { StickerSettingsDialog } from "./stickers/settings_dialog";

const kEdges: ResizeEdge[] = ["n", "s", "e", "w", "ne", "nw", "se", "sw"];

function ResizeEdges({ page }: { page: Page }) {
  if (page.maximised.value) return null;
  return (
    <>
      {kEdges.map((edge) => (
        <div
          key={edge}
          class={`resize-edge resize-${edge}`}
          aria-hidden="true"
          onMouseDown={(e) => {
            if (e.button === 0) page.runtime.startResize(edge);
          }}
        />
      ))}
    </>
  );
}

// The open direct chat's name and friend, as signals of their own: a message replaces the chat's
// record (its last-message time) and must not draw the header again.
function useOpenDirect(page: Page): { name: string; friendId: string } | undefined {
  const state = page.state;
  const open = () => state.directChats.value.find((d) => d.id === state.chat.value);
  const name = useComputed(() => open()?.name).value;
  const friendId = useComputed(() => open()?.friendId).value;
  return name === undefined || friendId === undefined ? undefined : { name, friendId };
}

function Header({ page }: { page: Page }) {
  const state = page.state;
  const chat = state.chat.value;
  const direct = useOpenDirect(page);
  let name = "Друзья";
  let room = "";
  if (direct) name = direct.name;
  else if (chat !== "") {
    for (const c of state.channels.value) {
      if (c.id === chat) name = c.name;
      const r = c.rooms.find((x) => x.id === chat);
      if (r) {
        name = c.name;
        room = r.name;
      }
    }
    if (state.call.value?.id === chat) name = state.call.value.name;
  }
  const conv = page.conversation;
  // Messages of the open chat, with the older file message counted.
  const total = conv.chat.value === chat && chat !== "" ? conv.messages.value.length + (conv.olderFile.value ? 1 : 0) : 0;
  const friend = direct ? state.friends.value.find((f) => f.friendId === direct.friendId) : undefined;
  const activity = direct ? friendActivityText(page, chat) : "";
  const presence = activity !== "" ? activity : friend ? presenceText(friend, page.now.value) : "";
  const network = page.network.value;
  const retained = page.retainedChannel();
  const retainedName = retained !== "" ? chatTitle(page, retained) : "";
  const badge = network === "В сети" ? "online" : network === "Нет на месте" ? "away" : network === "Локальная история" ? "local" : "offline";
  return (
    <header class="main-header">
      <div class="heading-block">
        <h1 class="heading">
          <span id="heading-name" class="heading-name">
            {name}
          </span>
          {room !== "" && (
            <span id="heading-room" class="heading-room">
              {room}
            </span>
          )}
        </h1>
        {direct && presence !== "" && (
          <span id="chat-presence" class={activity !== "" ? "chat-presence activity" : friend?.online ? "chat-presence online" : "chat-presence"}>
            {presence}
            {activity !== "" && page.outbox.friendActivity.typing(chat) && (
              <span class="typing-dots" aria-hidden="true">
                <span />
                <span />
                <span />
              </span>
            )}
          </span>
        )}
      </div>
      <div class="header-meta">
        {retained !== "" && (
          <button id="retained-chat" type="button" class="retained-chat" title={`Открыть чат «${retainedName}»`} onClick={() => page.openChat(retained)}>
            {retainedName}
          </button>
        )}
        {chat !== "" && (
          /* It counts the messages loaded into the history (older pages come in as it scrolls
             up), not every message the chat ever had. */
          <span id="chat-total" class="chat-total" role="img" title={`Загружено сообщений: ${total}`} aria-label={`Загружено сообщений: ${total}`}>
            {total}
          </span>
        )}
        <span id="conn-badge" class={`conn-badge ${badge}`} role="status">
          {network}
        </span>
        <button type="button" id="open-settings" class="icon-button" title="Настройки" aria-label="Настройки" onClick={() => page.settings.open("files")}>
          ⚙
        </button>
      </div>
    </header>
  );
}

// The title of a channel or a room ("Канал · Комната").
function chatTitle(page: Page, id: string): string {
  for (const c of page.state.channels.value) {
    if (c.id === id) return c.name;
    const r = c.rooms.find((x) => x.id === id);
    if (r) return `${c.name} · ${r.name}`;
  }
  return "";
}

function RoomContent({ page }: { page: Page }) {
  return (
    <section id="room-content" class="room-content">
      <div id="conversation" class="conversation">
        <VoiceSlot page={page} />
        <RoomInvites page={page} />
        <History page={page} />
        <TransferBars attachments={page.attachments} stick={() => page.conversation.stick()} />
        <Composer page={page} />
      </div>
    </section>
  );
}

export function App({ page }: { page: Page }) {
  useEffect(() => {
    document.addEventListener("keydown", onRegionKey);
    return () => document.removeEventListener("keydown", onRegionKey);
  }, []);
  const notice = page.notice.text.value;
  const signedOut = page.signedOut.value;
  return (
    <div class={signedOut ? "app-root signed-out" : "app-root"} data-started={page.started.value ? "1" : undefined}>
      {page.frameless.value && page.modals.value.length === 0 && <WindowBar page={page} />}
      {page.frameless.value && <ResizeEdges page={page} />}
      <div class="app-body">
        <Sidebar page={page} />
        <main id="main" class="main" tabIndex={-1}>
          {signedOut ? (
            <AuthPanel page={page} />
          ) : (
            <>
              <Header page={page} />
              {page.state.chat.value === "" ? <Home page={page} /> : <RoomContent page={page} />}
            </>
          )}
        </main>
      </div>
      <AccountSwitcher page={page} />
      <Dialogs page={page} />
      {!signedOut && <ForwardDialog page={page} />}
      {!signedOut && <IncomingCalls page={page} />}
      {!signedOut && <VoiceTransferDialog page={page} />}
      {!signedOut && <SettingsDialog page={page} />}
      {!signedOut && <ImageViewer page={page} />}
      {!signedOut && <StickerSettingsDialog page={page} />}
      <div id="notice" class="notice" role="alert" hidden={notice === ""}>
        {notice}
      </div>
    </div>
  );
}
