// The dialogs for addresses the system could not open in a browser: the user gets the reason and
// the address to copy, since nothing happened otherwise. The browser sign-in page's address is
// shown inside the sign-in dialog.

import { useState } from "preact/hooks";
import type { Runtime } from "../runtime";
import type { UnopenedLinks } from "../unopened";
import { Modal, type ModalHost } from "./dialog";

export const kAddressCopied = "Адрес скопирован";
export const kAddressNotCopied = "Не удалось скопировать адрес";

export interface UnopenedHost extends ModalHost {
  readonly runtime: ModalHost["runtime"] & Pick<Runtime, "setClipboardText">;
  readonly unopened: UnopenedLinks;
}

// The address in a field that selects itself, and a copy button with its outcome.
export function AddressToCopy({ page, url }: { page: Pick<UnopenedHost, "runtime">; url: string }) {
  const [status, setStatus] = useState("");
  const copy = async () => {
    setStatus((await page.runtime.setClipboardText(url)) ? kAddressCopied : kAddressNotCopied);
  };
  return (
    <div class="address-to-copy">
      <input class="address-field" readOnly value={url} aria-label="Адрес" onFocus={(e) => e.currentTarget.select()} />
      <button type="button" class="address-copy" onClick={() => void copy()}>
        Скопировать
      </button>
      <p class="address-status" role="status">
        {status}
      </p>
    </div>
  );
}

export function UnopenedLinkDialog({ page }: { page: UnopenedHost }) {
  const link = page.unopened.link;
  const value = link.value;
  if (!value) return null;
  return (
    <Modal page={page} id="open-link-dialog" title="Ссылка не открылась" onClose={() => (link.value = null)}>
      <p class="dialog-description">{value.error}. Скопируйте адрес и откройте его в браузере.</p>
      <AddressToCopy key={value.url} page={page} url={value.url} />
      <div class="dialog-actions">
        <button type="button" class="close">
          Закрыть
        </button>
      </div>
    </Modal>
  );
}
