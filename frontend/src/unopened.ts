// Addresses the system could not open in a browser (no browser installed, no handler for the
// link). Links of the page come from the runtime; the browser sign-in page's address comes from
// the backend in its own event and matters only while the browser sign-in dialog is open.

import { signal } from "@preact/signals";
import type { Bridge } from "./bridge";
import { kOpenFailedText, type Runtime } from "./runtime";

export const kOpenURLFailedEvent = "mervik-open-url-failed";

export interface UnopenedLink {
  url: string;
  error: string;
}

export class UnopenedLinks {
  // A link of the page that did not open.
  readonly link = signal<UnopenedLink | null>(null);
  // The browser sign-in page that did not open (only while its dialog is open).
  readonly signIn = signal<UnopenedLink | null>(null);

  // Connects the runtime and the backend's event; `signingIn` says whether the browser sign-in
  // dialog is open.
  watch(runtime: Runtime, bridge: Pick<Bridge, "on"> | null, signingIn: () => boolean): void {
    runtime.onOpenFailed = (url, error) => (this.link.value = { url, error });
    bridge?.on(kOpenURLFailedEvent, (url, error) => {
      if (typeof url !== "string" || url === "" || !signingIn()) return;
      this.signIn.value = { url, error: typeof error === "string" && error !== "" ? error : kOpenFailedText };
    });
  }
}
