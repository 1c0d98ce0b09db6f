// The keys of a menu: Up and Down walk its entries (wrapping), Home and End go to the first
// and the last, a group of entries (role="group", like the reaction row) is one stop walked with
// Left and Right, and a letter goes to the next entry whose text starts with it.

const kEntry = '[role^="menuitem"]:not(:disabled):not([aria-disabled="true"])';

interface Stop {
  focus: HTMLElement;
  group?: HTMLElement[];
}

function stops(menu: HTMLElement): Stop[] {
  const out: Stop[] = [];
  const seen = new Set<HTMLElement>();
  for (const entry of menu.querySelectorAll<HTMLElement>(kEntry)) {
    if (entry.getClientRects().length === 0) continue;
    const group = entry.parentElement?.closest<HTMLElement>('[role="group"]');
    if (group && menu.contains(group)) {
      if (seen.has(group)) continue;
      seen.add(group);
      const members = [...group.querySelectorAll<HTMLElement>(kEntry)];
      out.push({ focus: members.find((m) => m.tabIndex === 0) ?? members[0]!, group: members });
    } else {
      out.push({ focus: entry });
    }
  }
  return out;
}

// Makes `member` the one entry of its group that Tab and the arrows reach.
export function rove(group: HTMLElement[], member: HTMLElement): void {
  for (const m of group) m.tabIndex = m === member ? 0 : -1;
  member.focus();
}

// Handles `e` when it is one of the menu's keys; true when it did.
export function onMenuKey(e: KeyboardEvent, menu: HTMLElement): boolean {
  if (e.altKey || e.ctrlKey || e.metaKey) return false;
  const all = stops(menu);
  if (all.length === 0) return false;
  const active = document.activeElement as HTMLElement | null;
  const at = all.findIndex((s) => s.focus === active || (s.group?.includes(active!) ?? false));
  const go = (i: number) => {
    const stop = all[(i + all.length) % all.length]!;
    if (stop.group) rove(stop.group, stop.focus);
    else stop.focus.focus();
  };
  switch (e.key) {
    case "ArrowDown":
      go(at < 0 ? 0 : at + 1);
      break;
    case "ArrowUp":
      go(at < 0 ? all.length - 1 : at - 1);
      break;
    case "Home":
      go(0);
      break;
    case "End":
      go(all.length - 1);
      break;
    case "ArrowRight":
    case "ArrowLeft": {
      const group = at >= 0 ? all[at]!.group : undefined;
      if (!group) return false;
      const i = group.indexOf(active!);
      const step = e.key === "ArrowRight" ? 1 : -1;
      rove(group, group[(i + step + group.length) % group.length]!);
      break;
    }
    default: {
      if (e.key.length !== 1 || e.key === " ") return false;
      const letter = e.key.toLocaleLowerCase("ru");
      for (let k = 1; k <= all.length; k++) {
        const i = ((at < 0 ? -1 : at) + k) % all.length;
        const stop = all[i]!;
        if (!stop.group && (stop.focus.textContent ?? "").trim().toLocaleLowerCase("ru").startsWith(letter)) {
          go(i);
          e.preventDefault();
          return true;
        }
      }
      return false;
    }
  }
  e.preventDefault();
  return true;
}
