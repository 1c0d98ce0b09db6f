// A modal dialog: every element with the class "close" closes it, Escape closes it unless the
// dialog says otherwise, and a form submission never navigates.

import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import type { ReadonlySignal, Signal } from "@preact/signals";
import { WindowBar, type WindowBarHost } from "./window_bar";

// What a dialog takes from the page: the stack of open dialogs, the topmost one's error line, and
// the window bar it carries in a frameless window.
export interface ModalHost extends WindowBarHost {
  readonly modals: Signal<string[]>;
  readonly dialogError: Signal<string>;
  readonly frameless: ReadonlySignal<boolean>;
}

export function Modal({
  page,
  id,
  title,
  onClose,
  escape = true,
  closable = true,
  children,
}: {
  page: ModalHost;
  id: string;
  title: string;
  onClose: () => void;
  escape?: boolean;
  // Without the close button in the head (the dialog ends by its own buttons).
  closable?: boolean;
  children: ComponentChildren;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    page.modals.value = [...page.modals.value.filter((m) => m !== id), id];
    page.dialogError.value = "";
    return () => {
      page.modals.value = page.modals.value.filter((m) => m !== id);
      // Closing a dialog removes its error line.
      page.dialogError.value = "";
    };
  }, [id]);
  useEffect(() => {
    const first = ref.current?.querySelector<HTMLElement>("input, button:not(.close), select, textarea");
    first?.focus();
  }, []);
  return (
    <div class="modal-backdrop">
      {page.frameless.value && page.modals.value.at(-1) === id && <WindowBar page={page} />}
      <div
        id={id}
        ref={ref}
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${id}-title`}
        onKeyDown={(e) => {
          if (e.key === "Escape" && escape) {
            e.stopPropagation();
            onClose();
          }
        }}
        onClick={(e) => {
          if ((e.target as Element).closest(".close")) onClose();
        }}
        onSubmitCapture={(e) => e.preventDefault()}
      >
        <header class="dialog-head">
          <h2 id={`${id}-title`}>{title}</h2>
          {closable && (
            <button type="button" class="close icon-button" aria-label="Закрыть" title="Закрыть">
              ×
            </button>
          )}
        </header>
        {children}
        {page.modals.value.at(-1) === id && <ErrorLine text={page.dialogError.value} />}
      </div>
    </div>
  );
}

export function ErrorLine({ text }: { text: string }) {
  if (text === "") return null;
  return (
    <p class="dialog-error" role="alert">
      {text}
    </p>
  );
}
