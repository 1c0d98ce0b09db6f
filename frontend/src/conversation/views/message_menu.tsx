// The message menu: opened at the pointer, kept inside the window, with the reactions and the
// actions the message allows; opened on an attachment's picture, saving it too.

import { useLayoutEffect } from "preact/hooks";
import type { ConversationViewHost } from "./view_host";
import type { ViewSetting } from "../chat_context";
import { kReactions } from "../message_parts";
import { menuEntries, type MenuEntry } from "../menu";
import { openForward } from "../composer/forward";
import { useDismiss } from "../../views/dismiss";
import { findItem } from "./find_item";
import { stickerMenuEntries } from "../../stickers/message_entries";

// The message menu keeps this far from the window's edges.
const kMenuMargin = 8;

export function MessageMenu({ page, setting }: { page: ConversationViewHost; setting: ViewSetting }) {
  const ui = page.conversation.ui;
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
  // Saving goes through the attachments, which may have become unable to since the menu opened.
  const image = page.attachments?.can("attachmentSaving") ? menu.image : undefined;
  const entries = menuEntries(message, { setting, selected: conv.selected.value.has(message.id), olderFile: older, now: Date.now(), image });
  const stickerEntries = stickerMenuEntries(page, message, menu.messageId);
  if (entries.length === 0 && stickerEntries.length === 0) return null;
  const choose = (entry: MenuEntry) => {
    close(entry.kind === "select" || entry.kind === "saveImage");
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
      case "saveImage":
        void page.attachments?.save(entry.image.id, entry.image.name);
        break;
      case "reactions":
        break;
    }
  };
  return (
    <div id="message-menu" ref={ref} class="popover message-menu" role="menu" style={{ left: `${menu.x}px`, top: `${menu.y}px` }}>
      {entries.map((entry) =>
        entry.kind === "reactions" ? (
          // One stop for the whole row: Left and Right walk the reactions (the menu keys).
          <div key="reactions" class="menu-reactions" role="group" aria-label="Реакции">
            {kReactions.map((emoji, i) => (
              <button
                key={emoji}
                type="button"
                role="menuitemcheckbox"
                tabIndex={((kReactions as readonly string[]).includes(entry.current) ? entry.current === emoji : i === 0) ? 0 : -1}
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
        ) : entry.kind === "saveImage" ? (
          <div key="saveImage" class="menu-image">
            <button type="button" role="menuitem" aria-describedby="message-menu-image" onClick={() => choose(entry)}>
              {entry.label}
            </button>
            <div id="message-menu-image" class="image-details">
              <span class="image-name">{entry.image.name}</span>
              <span class="image-size">{entry.details}</span>
            </div>
          </div>
        ) : (
          <button key={entry.kind} type="button" role="menuitem" class={entry.kind === "delete" ? "danger" : undefined} onClick={() => choose(entry)}>
            {entry.label}
          </button>
        ),
      )}
      {stickerEntries.map((entry) => (
        <button
          key={entry.label}
          type="button"
          role="menuitem"
          onClick={() => {
            close(false);
            entry.run();
          }}
        >
          {entry.label}
        </button>
      ))}
    </div>
  );
}
