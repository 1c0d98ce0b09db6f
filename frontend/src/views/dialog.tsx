// A modal dialog: every element with the class "close" closes it, Escape closes it unless the
// dialog says otherwise (wherever the focus is), a form submission never navigates, Tab stays
// inside it, what lies behind it is inert, and closing it gives the focus back to what had it.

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
  const latestClose = useRef(onClose);
  latestClose.current = onClose;
  const latestEscape = useRef(escape);
  latestEscape.current = escape;
  // What had the focus when the dialog opened, read while it is first drawn: the effects of the
  // dialog's own content run before this component's and may move the focus into it already.
  const opener = useRef<HTMLElement | null | undefined>(undefined);
  if (opener.current === undefined) opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  useEffect(() => {
    // Escape with the focus outside the dialog (on the backdrop, or nowhere) closes it too.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || !latestEscape.current || page.modals.peek().at(-1) !== id) return;
      if (ref.current?.contains(document.activeElement)) return;
      e.preventDefault();
      latestClose.current();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      restoreFocus(opener.current ?? null);
    };
  }, [id]);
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
  const backdrop = useRef<HTMLDivElement>(null);
  const top = page.modals.value.at(-1) === id;
  // Behind the topmost dialog the page (and any dialog under it) takes no focus, clicks or
  // screen-reader visits.
  useEffect(() => (top && backdrop.current ? inertOutside(backdrop.current) : undefined), [top]);
  return (
    <div class="modal-backdrop" ref={backdrop}>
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
          } else if (isTabKey(e) && ref.current) {
            keepTabInside(e, ref.current);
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

const kFocusable =
  'a[href], button:not(:disabled), input:not(:disabled):not([type="hidden"]), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

// WebKitGTK names Shift+Tab "Unidentified" (GTK turns it into ISO_Left_Tab), keeping only
// the physical key's code; without this the trap let Shift+Tab out of a dialog in the window.
export function isTabKey(e: Pick<KeyboardEvent, "key" | "code">): boolean {
  return e.key === "Tab" || (e.key === "Unidentified" && e.code === "Tab");
}

// Tab from the last control goes to the first, Shift+Tab from the first to the last.
export function keepTabInside(e: KeyboardEvent, box: HTMLElement): void {
  const items = [...box.querySelectorAll<HTMLElement>(kFocusable)].filter((el) => !el.closest("[inert]") && el.getClientRects().length > 0);
  if (items.length === 0) {
    e.preventDefault();
    return;
  }
  const first = items[0]!;
  const last = items[items.length - 1]!;
  const active = document.activeElement;
  if (e.shiftKey && (active === first || !box.contains(active))) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (active === last || !box.contains(active))) {
    e.preventDefault();
    first.focus();
  }
}

// Gives the focus back to `opener` once the dialog has gone, unless something else took it
// meanwhile; an opener that went away leaves it to the open chat's draft or the main region.
export function restoreFocus(opener: HTMLElement | null): void {
  setTimeout(() => {
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected) return;
    if (opener?.isConnected && !opener.closest("[inert]")) {
      opener.focus({ preventScroll: true });
      if (document.activeElement === opener) return;
    }
    const fallback = document.getElementById("draft") ?? document.getElementById("main");
    fallback?.focus({ preventScroll: true });
  }, 0);
}

// Makes everything outside `el` inert: the siblings of `el` and of each of its ancestors up to
// the body. Gives back a function that undoes exactly that.
export function inertOutside(el: HTMLElement): () => void {
  const made: HTMLElement[] = [];
  for (let node: HTMLElement | null = el; node && node !== document.body; node = node.parentElement) {
    const parent: HTMLElement | null = node.parentElement;
    if (!parent) break;
    for (const sibling of parent.children) {
      if (sibling === node || !(sibling instanceof HTMLElement) || sibling.inert) continue;
      if (sibling.tagName === "SCRIPT" || sibling.tagName === "STYLE") continue;
      sibling.inert = true;
      made.push(sibling);
    }
  }
  return () => {
    for (const sibling of made) sibling.inert = false;
  };
}
