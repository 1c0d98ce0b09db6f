// The history as one Tab stop: focusing it goes on to the message last focused there (or the
// newest drawn one), and Up, Down, Home and End walk the messages drawn around the view.

const kMessage = "article.message[data-id]";

function messagesIn(history: HTMLElement): HTMLElement[] {
  return [...history.querySelectorAll<HTMLElement>(kMessage)];
}

// Focus arriving on the history itself from outside it moves on to a message.
export function forwardHistoryFocus(e: FocusEvent, history: HTMLElement, lastId: string): void {
  if (e.target !== history) return;
  const from = e.relatedTarget as Node | null;
  // Shift+Tab out of a message stops on the history itself and then leaves it.
  if (from && history.contains(from)) return;
  const messages = messagesIn(history);
  const target = messages.find((m) => m.dataset.id === lastId) ?? messages.at(-1);
  target?.focus({ preventScroll: false });
}

// Handles the walking keys on a focused message; true when it did.
export function onHistoryKey(e: KeyboardEvent, history: HTMLElement): boolean {
  if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return false;
  const current = (e.target as Element).closest?.<HTMLElement>(kMessage);
  if (!current || current !== e.target) return false;
  const messages = messagesIn(history);
  const at = messages.indexOf(current);
  let next: HTMLElement | undefined;
  switch (e.key) {
    case "ArrowUp":
      next = messages[at - 1];
      break;
    case "ArrowDown":
      next = messages[at + 1];
      break;
    case "Home":
      next = messages[0];
      break;
    case "End":
      next = messages.at(-1);
      break;
    default:
      return false;
  }
  e.preventDefault();
  next?.focus();
  return true;
}
