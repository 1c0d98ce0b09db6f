// A list that is one Tab stop: only one of its items is reached by Tab (the one focused last,
// else the current one, else the first), and the arrows, Home and End move the focus among the
// items drawn. Items keep their own tabindex out of their markup, so drawing them again leaves
// the choice alone.

import { useLayoutEffect, useRef } from "preact/hooks";
import type { RefObject } from "preact";

export function useRovingList<T extends HTMLElement>(ref: RefObject<T>, selector: string) {
  const last = useRef("");
  const items = () => (ref.current ? [...ref.current.querySelectorAll<HTMLElement>(selector)].filter((el) => !(el as HTMLButtonElement).disabled) : []);
  const settle = () => {
    const all = items();
    const active =
      all.find((el) => el === document.activeElement) ??
      all.find((el) => last.current !== "" && el.dataset.id === last.current) ??
      all.find((el) => el.getAttribute("aria-current") === "page") ??
      all[0];
    for (const el of all) el.tabIndex = el === active ? 0 : -1;
  };
  useLayoutEffect(settle);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const all = items();
    const at = all.indexOf(e.target as HTMLElement);
    if (at < 0) return;
    const to = { ArrowDown: at + 1, ArrowRight: at + 1, ArrowUp: at - 1, ArrowLeft: at - 1, Home: 0, End: all.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    const next = all[Math.max(0, Math.min(all.length - 1, to))]!;
    last.current = next.dataset.id ?? "";
    next.focus();
    settle();
  };
  const onFocusIn = (e: FocusEvent) => {
    const el = e.target as HTMLElement;
    if (el.matches?.(selector)) {
      last.current = el.dataset.id ?? "";
      settle();
    }
  };
  return { onKeyDown, onFocusIn };
}
