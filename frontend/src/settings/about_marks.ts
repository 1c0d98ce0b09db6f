// The description editor's marks: inline marks toggle around the selection, line marks on every
// selected line. An empty selection gets a placeholder word to type over.

export const kPlaceholder = "текст";

export interface Edit {
  text: string;
  start: number;
  end: number;
}

export type InlineMark = "**" | "*" | "~~";
export type LineMark = "## " | "> " | "- " | "1. ";

export function toggleInline(text: string, start: number, end: number, mark: InlineMark): Edit {
  const n = mark.length;
  const before = text.slice(Math.max(0, start - n), start);
  const after = text.slice(end, end + n);
  // "*" must not take one star of a bold mark for its own.
  const single = mark !== "*" || (text[start - n - 1] !== "*" && text[end + n] !== "*");
  if (start !== end && before === mark && after === mark && single) {
    return { text: text.slice(0, start - n) + text.slice(start, end) + text.slice(end + n), start: start - n, end: end - n };
  }
  const inner = start === end ? kPlaceholder : text.slice(start, end);
  return { text: text.slice(0, start) + mark + inner + mark + text.slice(end), start: start + n, end: start + n + inner.length };
}

const kNumbered = /^\d+\. /;

export function toggleLines(text: string, start: number, end: number, mark: LineMark): Edit {
  if (start === end && (start === text.length || text[start] === "\n") && (start === 0 || text[start - 1] === "\n")) {
    const insert = mark + kPlaceholder;
    return { text: text.slice(0, start) + insert + text.slice(end), start: start + mark.length, end: start + insert.length };
  }
  const from = text.lastIndexOf("\n", start - 1) + 1;
  let to = text.indexOf("\n", end > start && text[end - 1] === "\n" ? end - 1 : end);
  if (to < 0) to = text.length;
  const lines = text.slice(from, to).split("\n");
  const has = (line: string) => (mark === "1. " ? kNumbered.test(line) : line.startsWith(mark));
  const remove = lines.every(has);
  const next = lines.map((line, i) => {
    if (remove) return mark === "1. " ? line.replace(kNumbered, "") : line.slice(mark.length);
    return (mark === "1. " ? `${i + 1}. ` : mark) + line;
  });
  const body = next.join("\n");
  return { text: text.slice(0, from) + body + text.slice(to), start: from, end: from + body.length };
}

export const kBadAddress = "Введите адрес, начинающийся с https:// или http://";

export function validAddress(address: string): boolean {
  return /^https?:\/\/\S+$/i.test(address.trim());
}

// Markdown characters of a label, escaped so that the label stays plain text.
export function escapeLabel(label: string): string {
  return label.replace(/[\\`*_{}[\]()#+\-.!|~<>]/g, (c) => "\\" + c);
}

// A link (or a picture) replacing the selection.
export function insertLink(text: string, start: number, end: number, label: string, address: string, image: boolean): Edit {
  const inserted = `${image ? "!" : ""}[${escapeLabel(label)}](${address.trim()})`;
  return { text: text.slice(0, start) + inserted + text.slice(end), start: start + inserted.length, end: start + inserted.length };
}
