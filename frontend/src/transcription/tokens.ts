// The token list: one token per line, its id the line's number; the token is the text before the
// first space. The blank must be id 1024.

export const kBlankId = 1024;
export const errNoTokens = "Нет словаря";
export const errBadTokens = "Повреждён словарь";

export function parseTokens(text: string): string[] {
  const lines = text.split("\n");
  if (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  const tokens = lines.map((line) => {
    const clean = line.endsWith("\r") ? line.slice(0, -1) : line;
    const space = clean.indexOf(" ");
    return space < 0 ? clean : clean.slice(0, space);
  });
  if (tokens[kBlankId] !== "<blk>") throw new Error(errBadTokens);
  return tokens;
}

// A chunk's text: the word marker becomes a space, the ends are trimmed.
export function tokenText(tokens: readonly string[], ids: readonly number[]): string {
  let text = "";
  for (const id of ids) if (id !== 0) text += tokens[id] ?? "";
  return text.replaceAll("▁", " ").trim();
}
