// The open chat's outgoing messages, drawn after the history in creation order.

import { kOutboxTexts, statusText } from "../outbox";
import type { ConversationViewHost } from "../views/view_host";
import "./composer.css";

// Made once rather than per entry and drawing.
const kClock = new Intl.DateTimeFormat("ru-RU", { hour: "2-digit", minute: "2-digit" });

function clock(time: number): string {
  return kClock.format(new Date(time));
}

export function PendingEntries({ page, chat }: { page: ConversationViewHost; chat: string }) {
  const entries = page.outbox.entries.value;
  const list = [...entries.values()].filter((e) => e.chat === chat);
  if (chat === "" || list.length === 0) return null;
  return (
    <div class="pending-entries">
      {list.map((entry) => (
        <article key={entry.tag} class={`pending-message ${entry.status}${entry.round ? " round" : ""}`} data-tag={entry.tag}>
          <header class="pending-head">
            <span class="pending-name">{page.state.name.value}</span>
            <time class="pending-time">{clock(entry.time)}</time>
          </header>
          <div class="pending-text">{entry.text}</div>
          <footer class="pending-status" role={entry.status === "failed" ? "alert" : undefined}>
            <span class="pending-state" title={entry.error !== "" ? entry.error : undefined}>
              {statusText(entry)}
            </span>
            {entry.status === "failed" && entry.error !== "" && <span class="pending-reason">{entry.error}</span>}
            {entry.status === "failed" && (
              <>
                <button type="button" class="link pending-retry" onClick={() => page.outbox.retry(entry.tag)}>
                  {kOutboxTexts.retry}
                </button>
                <button type="button" class="link pending-remove" onClick={() => page.outbox.remove(entry.tag)}>
                  {kOutboxTexts.remove}
                </button>
              </>
            )}
          </footer>
        </article>
      ))}
    </div>
  );
}
