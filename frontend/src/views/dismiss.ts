// Closing a popover: Escape, a press outside it, scrolling or the window losing focus. A popover
// that is a menu (or holds one) also takes the menu keys; closing gives the focus back to what
// had it before, unless the choice moved it on.

import { useEffect, useRef } from "preact/hooks";
import { onMenuKey } from "./menu_keys";

export function useDismiss<T extends HTMLElement>(open: boolean, close: () => void) {
  const ref = useRef<T>(null);
  const latest = useRef(close);
  latest.current = close;
  // What had the focus when the popover opened, read while it is drawn open for the first time
  // (its content's effects run before this hook's and may move the focus into it).
  const opener = useRef<HTMLElement | null>(null);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  wasOpen.current = open;
  useEffect(() => {
    if (!open) return;
    const openedFrom = opener.current;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        latest.current();
        return;
      }
      const box = ref.current;
      const menu = box?.matches('[role="menu"]') ? box : box?.querySelector<HTMLElement>('[role="menu"]');
      if (menu && menu.contains(document.activeElement)) onMenuKey(e, menu);
    };
    const onPress = (e: Event) => {
      const target = e.target as Element;
      // The opener toggles the popover itself.
      if (target.closest?.('[aria-expanded="true"]')) return;
      if (ref.current && !ref.current.contains(target)) latest.current();
    };
    const onBlur = () => latest.current();
    // The press that opened the popover must not close it again.
    const timer = setTimeout(() => document.addEventListener("pointerdown", onPress, true), 0);
    document.addEventListener("keydown", onKey);
    window.addEventListener("blur", onBlur);
    const box = ref.current;
    // A menu starts at its first action rather than at a row of choices before it.
    const first =
      box?.querySelector<HTMLElement>('[role="menuitem"]:not(:disabled)') ?? box?.querySelector<HTMLElement>("button:not(:disabled)");
    first?.focus();
    return () => {
      setTimeout(() => {
        const active = document.activeElement;
        const lost = !active || active === document.body || !active.isConnected;
        if (lost && openedFrom?.isConnected) openedFrom.focus({ preventScroll: true });
      }, 0);
      clearTimeout(timer);
      document.removeEventListener("pointerdown", onPress, true);
      document.removeEventListener("keydown", onKey);
      window.removeEventListener("blur", onBlur);
    };
  }, [open]);
  return ref;
}
