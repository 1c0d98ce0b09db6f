// Emoji-only messages: a text made of nothing but emoji (each optionally followed by one space) is
// drawn larger when it holds only a few of them.

// One emoji: a flag (two regional indicators), a keycap, a tag sequence (subdivision flags), or a
// pictograph with an optional presentation selector or skin-tone modifier, joined to further such
// pictographs by zero-width joiners.
const kPictograph = String.raw`(?!\p{Regional_Indicator})(?:\p{Extended_Pictographic}|\p{Emoji_Presentation})(?:\uFE0F?\p{Emoji_Modifier}|\uFE0F)?`;
const kTagSequence = String.raw`\u{1F3F4}[\u{E0020}-\u{E007E}]+\u{E007F}`;
const kElement = String.raw`(?:${kTagSequence}|${kPictograph})`;
const kEmoji =
  String.raw`\p{Regional_Indicator}{2}|[0-9#*]\uFE0F?\u20E3|${kElement}(?:\u200D${kElement})*`;

// Compiled once (sticky: each match must start where the last one ended).
const kEmojiPattern = new RegExp(kEmoji, "uy");

// The largest count that still gets a larger size.
export const kMaxScaledEmoji = 5;

// The number of emoji when the trimmed text is a run of emoji, each optionally followed by one
// space; 0 for an empty text or any other character.
export function emojiCount(text: string): number {
  const trimmed = text.trim();
  const emoji = kEmojiPattern;
  let at = 0;
  let n = 0;
  while (at < trimmed.length) {
    emoji.lastIndex = at;
    const m = emoji.exec(trimmed);
    if (m === null) return 0;
    at += m[0].length;
    n++;
    if (trimmed[at] === " ") at++;
  }
  return n;
}

// The size factor of a message text: 2.5 − 0.25 × count for 1 to 5 emoji, else 1.
export function emojiScale(text: string): number {
  const n = emojiCount(text);
  return n >= 1 && n <= kMaxScaledEmoji ? 2.5 - 0.25 * n : 1;
}
