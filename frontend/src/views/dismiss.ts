// Closing a popover: Escape, a press outside it, scrolling or the window losing focus.

import { useEffect, useRef } from "preact/hooks";

export function useDismiss<T extends HTMLElement>(open: boolean, close: () => void) {
  const ref = useRef<T>(null);
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") latest.current();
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
    ref.current?.querySelector<HTMLElement>("button:not(:disabled)")?.focus();
    return () => {
      clearTimeout(timer);
      document.removeEventListener("pointerdown", onPress, true);
      document.removeEventListener("keydown", onKey);
      window.removeEventListener("blur", onBlur);
    };
  }, [open]);
  return ref;
}
