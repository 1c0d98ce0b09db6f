// Putting a chosen emoji into the draft: it replaces the selection, unless the draft would then
// exceed its limit.

export const limitText = (limit: number): string => `Сообщение может содержать до ${limit} символов.`;

export type Insertion = { ok: true; text: string; caret: number } | { ok: false; notice: string };

export function insertEmoji(text: string, start: number, end: number, emoji: string, limit: number): Insertion {
  const from = Math.max(0, Math.min(start, end, text.length));
  const to = Math.min(text.length, Math.max(start, end, from));
  const next = text.slice(0, from) + emoji + text.slice(to);
  if (next.length > limit) return { ok: false, notice: limitText(limit) };
  return { ok: true, text: next, caret: from + emoji.length };
}
