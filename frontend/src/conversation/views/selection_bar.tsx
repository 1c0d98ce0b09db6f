// The selection bar over the composer: the count of selected messages and what may be done with
// them (copy, forward, delete).

import type { ConversationViewHost } from "./view_host";
import type { ViewSetting } from "../chat_context";
import { canDelete } from "../deletion";
import { openForward } from "../composer/forward";

export function SelectionBar({ page, setting }: { page: ConversationViewHost; setting: ViewSetting }) {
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
        <button type="button" id="selection-delete" class="danger" onClick={() => (page.conversation.ui.deleting.value = ids)}>
          Удалить
        </button>
      )}
      <button type="button" class="icon-button" aria-label="Снять выделение" title="Снять выделение" onClick={() => conv.clearSelection()}>
        ×
      </button>
    </div>
  );
}
