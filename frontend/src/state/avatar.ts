// Avatar initials and colours, chosen from the name so every window draws the same badge.

export interface AvatarColors {
  background: string;
  foreground: string;
}

export const kAvatarColors: readonly AvatarColors[] = [
  { background: "#443126", foreground: "#ffc096" },
  { background: "#273d38", foreground: "#a5d7c1" },
  { background: "#393248", foreground: "#cec0e8" },
  { background: "#2b3945", foreground: "#b0d1ea" },
  { background: "#433338", foreground: "#eab9c5" },
];

// First character of the first word plus that of the last word, upper-cased; "?" for no name.
export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return "?";
  const first = [...words[0]!][0]!;
  const last = words.length > 1 ? [...words[words.length - 1]!][0]! : "";
  return (first + last).toUpperCase();
}

// The colour pair by the sum of the name's code points modulo the number of pairs.
export function avatarColors(name: string): AvatarColors {
  let sum = 0;
  for (const ch of name) sum += ch.codePointAt(0)!;
  return kAvatarColors[sum % kAvatarColors.length]!;
}
