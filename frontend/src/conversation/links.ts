// The link finder of message text: explicit http(s) addresses and bare domain names, cut at the
// characters that end an address in prose and stripped of trailing punctuation and of closing
// brackets that belong to the surrounding sentence rather than to the address.

// A link found in a text: [start, end) are UTF-16 offsets into the text, `text` is that slice and
// `href` the address to open (bare domains get "https://").
export interface FoundLink {
  start: number;
  end: number;
  text: string;
  href: string;
}

// A piece of a message text: plain text, or a link when `href` is set.
export interface TextRun {
  text: string;
  href?: string;
}

// Characters that end an address: white space, angle brackets, quotes and the typographic quotes.
const kStop = String.raw`\s<>"'«»“”`;
const kExplicit = String.raw`(?<![\p{L}\p{N}_@/])https?:\/\/[^${kStop}]+`;
// A label begins with a letter or digit, so a leading hyphen is never taken into a name. The
// top-level label must not run on into more name characters (or a further label, or a mail
// address's "@"), so "example.com5", "a.b.c" and "first.last@host" are not cut into shorter links.
const kBare =
  String.raw`(?<![\p{L}\p{M}\p{N}_.@/-])(?:[\p{L}\p{N}][\p{L}\p{M}\p{N}-]*\.)+(?:\p{L}{2,63}|xn--[a-z0-9-]+)` +
  String.raw`(?![\p{L}\p{M}\p{N}_@-]|\.[\p{L}\p{M}\p{N}-])(?::\d{1,5}(?!\d))?(?:[/?#][^${kStop}]*)?`;
const kTrailing = new Set([".", ",", "!", "?", ";", ":", "…"]);
const kOpening: Record<string, string> = { ")": "(", "]": "[", "}": "{" };

// Cuts trailing punctuation and unmatched closing brackets until neither is left at the end.
function trimEnd(link: string): string {
  const counts = new Map<string, number>();
  for (const c of link) counts.set(c, (counts.get(c) ?? 0) + 1);
  let end = link.length;
  for (; end > 0; end--) {
    const last = link[end - 1]!;
    const opening = kOpening[last];
    const unmatched = opening !== undefined && (counts.get(last) ?? 0) > (counts.get(opening) ?? 0);
    if (!kTrailing.has(last) && !unmatched) break;
    counts.set(last, (counts.get(last) ?? 0) - 1);
  }
  return link.slice(0, end);
}

// The address parses as a URL with a host (this also rejects malformed IDNA labels).
function validHref(href: string): boolean {
  try {
    return new URL(href).hostname !== "";
  } catch {
    return false;
  }
}

// Compiled once: a history page asks for the links of every message.
const kLinkPattern = new RegExp(`${kExplicit}|${kBare}`, "giu");

// Every link of `text`, in order and not overlapping.
export function findLinks(text: string): FoundLink[] {
  const pattern = kLinkPattern;
  pattern.lastIndex = 0;
  const links: FoundLink[] = [];
  for (let m = pattern.exec(text); m !== null; m = pattern.exec(text)) {
    const start = m.index;
    const linkText = trimEnd(m[0]);
    const explicit = /^https?:\/\//i.test(linkText);
    const href = explicit ? linkText : `https://${linkText}`;
    const hasHost = !explicit || linkText.length > linkText.indexOf("//") + 2;
    if (linkText === "" || !hasHost || !validHref(href)) {
      pattern.lastIndex = start + Math.max(1, m[0].length);
      continue;
    }
    links.push({ start, end: start + linkText.length, text: linkText, href });
    // What was cut off may itself begin another link.
    pattern.lastIndex = start + linkText.length;
  }
  return links;
}

// The text split into plain runs and link runs; joining the runs' texts gives the text back.
export function linkRuns(text: string): TextRun[] {
  const runs: TextRun[] = [];
  let at = 0;
  for (const link of findLinks(text)) {
    if (link.start > at) runs.push({ text: text.slice(at, link.start) });
    runs.push({ text: link.text, href: link.href });
    at = link.end;
  }
  if (at < text.length) runs.push({ text: text.slice(at) });
  return runs;
}
