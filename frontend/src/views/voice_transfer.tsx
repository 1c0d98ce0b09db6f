// The question before a call takes the account's air over from another device.

import { kTransferTexts, type VoiceTransfer } from "../state/voice_transfer";
import { Modal, type ModalHost } from "./dialog";

export function VoiceTransferDialog({ page }: { page: ModalHost & { readonly transfer: Pick<VoiceTransfer, "question"> } }) {
  const question = page.transfer.question.value;
  if (!question) return null;
  return (
    <Modal page={page} id="voice-transfer" title={kTransferTexts.title} onClose={() => question.answer(false)}>
      <p class="dialog-description">{question.text}</p>
      <div class="dialog-actions">
        <button type="button" class="close">
          {kTransferTexts.cancel}
        </button>
        <button type="button" class="primary" onClick={() => question.answer(true)}>
          {kTransferTexts.confirm}
        </button>
      </div>
    </Modal>
  );
}
