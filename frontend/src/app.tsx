// The shell of the page: the window bar (in a frameless window), the sidebar, the header, the
// main region (sign-in panel, friends view or the open chat), the dialogs and the notice area.

import type { Page } from "./page";
import type { ResizeEdge } from "./runtime";
import { WindowBar } from "./views/window_bar";
import { Home, RoomInvites } from "./views/home";
import { IncomingCalls } from "./views/incoming";
import { Sidebar } from "./views/sidebar";
import { AccountSwitcher, AuthPanel, Dialogs } from "./views/signin";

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

function Header({ page }: { page: Page }) {
  const state = page.state;
  const chat = state.chat.value;
  const direct = state.directChats.value.find((d) => d.id === chat);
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
  const network = page.network.value;
  const badge = network === "В сети" ? "online" : network === "Нет на месте" ? "away" : network === "Локальная история" ? "local" : "offline";
  return (
    <header class="main-header">
      <h1 class="heading">
        <span id="heading-name">{name}</span>
        {room !== "" && <span id="heading-room">{room}</span>}
      </h1>
      <span id="conn-badge" class={`conn-badge ${badge}`}>
        {network}
      </span>
    </header>
  );
}

function RoomContent({ page }: { page: Page }) {
  const local = page.state.localSession.value !== "";
  return (
    <section id="room-content" class="room-content">
      <div id="conversation" class="conversation">
        <RoomInvites page={page} />
        <div id="history" class="history">
          <p class="empty-text">{local ? "На устройстве нет сохранённых сообщений" : "Сообщений пока нет"}</p>
        </div>
      </div>
    </section>
  );
}

export function App({ page }: { page: Page }) {
  const notice = page.notice.text.value;
  const signedOut = page.signedOut.value;
  return (
    <div class={signedOut ? "app-root signed-out" : "app-root"} data-started={page.started.value ? "1" : undefined}>
      {page.frameless.value && page.modals.value.length === 0 && <WindowBar page={page} />}
      {page.frameless.value && <ResizeEdges page={page} />}
      <div class="app-body">
        <Sidebar page={page} />
        <main id="main" class="main">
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
      {!signedOut && <IncomingCalls page={page} />}
      <div id="notice" class="notice" role="alert" hidden={notice === ""}>
        {notice}
      </div>
    </div>
  );
}
