// The bars of the running upload and downloads, above the composer, each with its cancel button.

import "./attachments.css";
import { useLayoutEffect, useRef } from "preact/hooks";
import type { AttachmentModel } from "./model";
import { transferComplete, transferLabel, transferPercent, transferProgress, type Transfer } from "./transfer_label";

// `stick`: keeps the history at its end when it was there (a bar appearing or going moves it).
export function TransferBars({ attachments, stick }: { attachments: AttachmentModel; stick: () => void }) {
  const upload = attachments.upload.value;
  const downloads = [...attachments.downloads.value.values()];
  const shown = (upload ? 1 : 0) + downloads.length;
  const drawn = useRef(shown);
  useLayoutEffect(() => {
    if (shown === drawn.current) return;
    drawn.current = shown;
    stick();
  }, [shown]);
  if (shown === 0) return null;
  const cancellable = attachments.can("transferCancel");
  return (
    <div class="transfer-bars">
      {upload && <Bar kind="attachment-upload" transfer={upload} cancellable={cancellable} onCancel={() => void attachments.cancelTransfer("")} />}
      {downloads.map((t) => (
        <Bar key={t.id} kind="attachment-download" transfer={t} cancellable={cancellable} onCancel={() => void attachments.cancelTransfer(t.id)} />
      ))}
    </div>
  );
}

function Bar({ kind, transfer, cancellable, onCancel }: { kind: string; transfer: Transfer; cancellable: boolean; onCancel: () => void }) {
  const percent = transferPercent(transfer);
  return (
    <div class={`transfer-bar ${kind}`} data-id={transfer.id}>
      <span class="transfer-label">{transferLabel(transfer)}</span>
      <span class="transfer-progress">{transferProgress(transfer)}</span>
      <progress class="transfer-meter" max={100} value={percent} />
      <button type="button" class="transfer-cancel" disabled={!cancellable || transfer.canceling || transferComplete(transfer)} onClick={onCancel}>
        {transfer.canceling ? "Отмена…" : "Отменить"}
      </button>
    </div>
  );
}
