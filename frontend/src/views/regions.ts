// F6 and Shift+F6 move the focus between the page's regions, as in desktop programs: the chat
// list, the open chat's messages (or the friends view), the composer. Each region takes the
// focus where it keeps it: the current chat of the list, the last message, the draft.

const kRegions: readonly (readonly string[])[] = [
  ["#sidebar [aria-current='page']", "#sidebar button"],
  ["#history", "#main"],
  ["#draft"],
];

function target(selectors: readonly string[]): HTMLElement | null {
  for (const selector of selectors) {
    const el = document.querySelector<HTMLElement>(selector);
    if (el && el.getClientRects().length > 0 && !el.closest("[inert]")) return el;
  }
  return null;
}

// Which region holds `el`: 0 the sidebar, 2 the draft, 1 the rest of the main region; -1 none.
function regionOf(el: Element | null): number {
  if (!el) return -1;
  if (el.closest("#sidebar")) return 0;
  if (el.id === "draft") return 2;
  if (el.closest("#main")) return 1;
  return -1;
}

export function cycleRegion(backwards: boolean): boolean {
  const targets = kRegions.map(target);
  const at = regionOf(document.activeElement);
  const start = at >= 0 ? at : backwards ? 0 : targets.length - 1;
  for (let step = 1; step <= targets.length; step++) {
    const i = (start + (backwards ? -step : step) + targets.length) % targets.length;
    const next = targets[i];
    if (next) {
      next.focus();
      return true;
    }
  }
  return false;
}

export function onRegionKey(e: KeyboardEvent): void {
  if (e.key !== "F6" || e.altKey || e.ctrlKey || e.metaKey) return;
  if (cycleRegion(e.shiftKey)) e.preventDefault();
}
