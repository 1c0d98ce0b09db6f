// A send job's client tag: 24 hex digits from 12 random bytes.

export function newJobTag(random: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  return [...random(new Uint8Array(12))].map((b) => b.toString(16).padStart(2, "0")).join("");
}
