// Finding a message's element in the history.

// The element of a message in the history (ids are opaque texts, so no selector is built).
export function findItem(history: HTMLElement, messageId: string): HTMLElement | null {
  for (const item of history.querySelectorAll<HTMLElement>(".message[data-id]")) if (item.dataset.id === messageId) return item;
  return null;
}
