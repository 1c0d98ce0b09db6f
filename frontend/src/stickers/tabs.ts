// Moving between the picker's tabs from the keyboard: arrows step (wrapping), Home and End jump.

export function nextTab<T>(tabs: readonly T[], current: T, key: string): T | null {
  const at = tabs.indexOf(current);
  if (at < 0 || tabs.length === 0) return null;
  switch (key) {
    case "ArrowRight":
      return tabs[(at + 1) % tabs.length]!;
    case "ArrowLeft":
      return tabs[(at - 1 + tabs.length) % tabs.length]!;
    case "Home":
      return tabs[0]!;
    case "End":
      return tabs[tabs.length - 1]!;
    default:
      return null;
  }
}

// Moving focus in a grid of `count` cells `columns` wide; null for keys that do not move it.
export function nextCell(count: number, columns: number, current: number, key: string): number | null {
  if (count === 0) return null;
  let next: number;
  switch (key) {
    case "ArrowRight":
      next = current + 1;
      break;
    case "ArrowLeft":
      next = current - 1;
      break;
    case "ArrowDown":
      next = current + columns;
      break;
    case "ArrowUp":
      next = current - columns;
      break;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
  return next >= 0 && next < count ? next : current;
}
