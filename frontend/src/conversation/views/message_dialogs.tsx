// The dialogs of the message actions: editing a message, and confirming a deletion.

import { useState } from "preact/hooks";
import type { ConversationViewHost } from "./view_host";
import type { Message } from "../../protocol/records";
import { deleteConfirmation } from "../deletion";
import { Modal } from "../../views/dialog";

export function EditDialog({ page }: { page: ConversationViewHost }) {
  const ui = page.conversation.ui;
  const id = ui.editing.value;
  if (id === null) return null;
  const message = page.conversation.find(id);
  if (!message) return null;
  return <EditForm key={id} page={page} message={message} />;
}

function EditForm({ page, message }: { page: ConversationViewHost; message: Message }) {
  const ui = page.conversation.ui;
  const [text, setText] = useState(message.text);
  const [waiting, setWaiting] = useState(false);
  const close = () => {
    if (!waiting) ui.editing.value = null;
  };
  const save = async () => {
    if (waiting) return;
    page.dialogError.value = "";
    setWaiting(true);
    const error = await page.history.saveEdit(message.id, text);
    setWaiting(false);
    if (error === "") ui.editing.value = null;
    else page.dialogError.value = error;
  };
  return (
    <Modal page={page} id="message-edit-dialog" title="Редактировать сообщение" onClose={close} escape={!waiting} closable={!waiting}>
      <form class="dialog-form" onSubmit={() => void save()}>
        <textarea id="message-edit-text" aria-labelledby="message-edit-dialog-title" rows={4} maxLength={2000} value={text} disabled={waiting} onInput={(e) => setText(e.currentTarget.value)} />
        <div class="dialog-actions">
          <button type="button" class="close" disabled={waiting}>
            Отмена
          </button>
          <button type="submit" class="primary" disabled={waiting}>
            {waiting ? "Сохраняем…" : "Сохранить"}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function DeleteDialog({ page }: { page: ConversationViewHost }) {
  const ui = page.conversation.ui;
  const ids = ui.deleting.value;
  if (ids === null) return null;
  const conv = page.conversation;
  const chosen = ids.map((id) => conv.find(id)).filter((m): m is Message => m !== undefined);
  if (chosen.length === 0) return null;
  const confirmation = deleteConfirmation(chosen);
  const close = () => (ui.deleting.value = null);
  const run = (selfOnly: boolean) => {
    close();
    // Deleted messages leave the selection with their "messageDeleted".
    void page.history.deleteMessages(new Set(chosen.map((m) => m.id)), selfOnly);
  };
  return (
    <Modal page={page} id="message-delete-dialog" title={confirmation.title} onClose={close}>
      <p class="dialog-description">{confirmation.question}</p>
      <div class="dialog-actions">
        <button type="button" class="close">
          Отмена
        </button>
        {confirmation.selfOnlyOffered ? (
          <>
            <button type="button" id="delete-self" onClick={() => run(true)}>
              Удалить у себя
            </button>
            <button type="button" id="delete-all" class="primary danger" onClick={() => run(false)}>
              Удалить у всех
            </button>
          </>
        ) : (
          <button type="button" id="delete-all" class="primary danger" onClick={() => run(false)}>
            Удалить
          </button>
        )}
      </div>
    </Modal>
  );
}
