// The moderation notices, one after another in one dialog, with the time of the event and, for
// restrictions, when they end.

import { longTime, type ModerationQueue } from "./moderation_queue";
import { Modal, type ModalHost } from "../views/dialog";

export function ModerationNotices({ page }: { page: ModalHost & { readonly desktop: { readonly moderation: ModerationQueue } } }) {
  const queue = page.desktop.moderation;
  const notice = queue.notices.value[0];
  if (!notice) return null;
  const at = longTime(notice.at);
  const until = longTime(notice.until);
  const rest = queue.notices.value.length - 1;
  return (
    <Modal page={page} id="moderation-dialog" title={notice.title} onClose={() => queue.next()}>
      <p class="dialog-description moderation-description">{notice.description}</p>
      <dl class="moderation-times">
        {at !== "" && (
          <>
            <dt>Время</dt>
            <dd class="moderation-at">{at}</dd>
          </>
        )}
        {until !== "" && (
          <>
            <dt>До</dt>
            <dd class="moderation-until">{until}</dd>
          </>
        )}
      </dl>
      <div class="dialog-actions">
        <button type="button" class="primary close">
          {rest > 0 ? `Далее (${rest})` : "Понятно"}
        </button>
      </div>
    </Modal>
  );
}
