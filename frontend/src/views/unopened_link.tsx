// Addresses the system could not open in a browser (no browser installed, no handler for the
// link): the user gets the reason and the address to copy, since nothing happened otherwise.
// Links of the page come from the runtime; the browser sign-in page's address comes from the
// backend in its own event, and is shown inside the sign-in dialog.

import { signal, type Signal } from "@preact/signals";
import { useState } from "preact/hooks";
import type { Page } from "../page";
import { kOpenFailedText } from "../runtime";
import { Modal } from "./dialog";

export const kOpenURLFailedEvent = "mervik-open-url-failed";

export const kAddressCopied = "Адрес скопирован";
export const kAddressNotCopied = "Не удалось скопировать адрес";

export interface UnopenedLink {
  url: string;
  error: string;
}

interface Unopened {
  // A link of the page that did not open.
  link: Signal<UnopenedLink | null>;
  // The browser sign-in page that did not open (only while its dialog is open).
  signIn: Signal<UnopenedLink | null>;
}

const kUnopened = new WeakMap<Page, Unopened>();

export function unopenedOf(page: Page): Unopened {
  let unopened = kUnopened.get(page);
  if (!unopened) {
    unopened = { link: signal(null), signIn: signal(null) };
    kUnopened.set(page, unopened);
  }
  return unopened;
}

// Connects the page's runtime and the backend's event to the views below.
export function watchUnopenedLinks(page: Page): void {
  const unopened = unopenedOf(page);
  page.runtime.onOpenFailed = (url, error) => (unopened.link.value = { url, error });
  page.bridge?.on(kOpenURLFailedEvent, (url, error) => {
    if (typeof url !== "string" || url === "" || page.dialog.value?.kind !== "browser-login") return;
    unopened.signIn.value = { url, error: typeof error === "string" && error !== "" ? error : kOpenFailedText };
  });
}

// The address in a field that selects itself, and a copy button with its outcome.
export function AddressToCopy({ page, url }: { page: Page; url: string }) {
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

export function UnopenedLinkDialog({ page }: { page: Page }) {
  const link = unopenedOf(page).link;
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
