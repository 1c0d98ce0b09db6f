// The shell of the page: the window bar (in a frameless window), the sidebar, the main region
// with the sign-in panel, and the notice area.

import type { Page } from "./page";
import { kTexts } from "./page";
import type { ResizeEdge } from "./runtime";

const kEdges: ResizeEdge[] = ["n", "s", "e", "w", "ne", "nw", "se", "sw"];

function WindowBar({ page }: { page: Page }) {
  const runtime = page.runtime;
  const maximised = page.maximised.value;
  const toggle = () => {
    runtime.toggleMaximise();
    void page.refreshMaximised();
  };
  return (
    <header
      id="window-bar"
      class="window-bar"
      onMouseDown={(e) => {
        if (e.button === 0 && !(e.target as Element).closest("button")) runtime.startMove();
      }}
      onDblClick={(e) => {
        if (!(e.target as Element).closest("button")) toggle();
      }}
    >
      <span class="window-mark" aria-hidden="true">M</span>
      <span class="window-caption">Mervik</span>
      <div class="window-buttons">
        <button id="window-minimise" type="button" title="Свернуть" aria-label="Свернуть" onClick={() => runtime.minimise()}>
          <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1 5h8" /></svg>
        </button>
        <button
          id="window-maximise"
          type="button"
          title={maximised ? "Восстановить" : "Развернуть"}
          aria-label={maximised ? "Восстановить" : "Развернуть"}
          onClick={toggle}
        >
          {maximised ? (
            <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1 3h6v6H1zM3 3V1h6v6H7" /></svg>
          ) : (
            <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1 1h8v8H1z" /></svg>
          )}
        </button>
        <button id="window-close" class="danger" type="button" title="Закрыть" aria-label="Закрыть" onClick={() => runtime.quit()}>
          <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1 1l8 8M9 1L1 9" /></svg>
        </button>
      </div>
    </header>
  );
}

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

function AuthPanel({ page }: { page: Page }) {
  const accounts = page.accounts.value;
  return (
    <section id="auth-panel" class="auth-panel" aria-labelledby="auth-heading">
      <h1 id="auth-heading">{kTexts.authHeading}</h1>
      <ul id="saved-accounts" class="saved-accounts">
        {accounts.map((account) => (
          <li key={account.id} data-id={account.id}>
            <span class="avatar" aria-hidden="true">{initial(account.name)}</span>
            <span class="account-name">{account.name}</span>
          </li>
        ))}
      </ul>
      <p id="login-status" class="login-status" role="status" />
    </section>
  );
}

function initial(name: string): string {
  const first = [...name.trim()][0];
  return first ? first.toUpperCase() : "?";
}

export function App({ page }: { page: Page }) {
  const notice = page.notice.text.value;
  return (
    <div class="app-root" data-started={page.started.value ? "1" : undefined}>
      {page.frameless.value && <WindowBar page={page} />}
      {page.frameless.value && <ResizeEdges page={page} />}
      <div class="app-body">
        <nav id="sidebar" class="sidebar" aria-label="Чаты">
          <div id="sidebar-logo" class="sidebar-logo">Mervik</div>
          <ul id="rooms" class="rooms" />
          <div id="network-state" class="network-state" role="status">
            {page.network.value}
          </div>
        </nav>
        <main id="main" class="main">
          <AuthPanel page={page} />
        </main>
      </div>
      <div id="notice" class="notice" role="alert" hidden={notice === ""}>
        {notice}
      </div>
    </div>
  );
}
