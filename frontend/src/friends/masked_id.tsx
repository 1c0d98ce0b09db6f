// A user id label: the id itself, or in streamer mode its masked text, so the id is neither
// shown nor left in the page for a screen capture or a selection to pick up.

export const kMaskedIdTexts = {
  // The user's own id.
  own: "Скрыт",
  // Anyone else's.
  other: "ID скрыт",
} as const;

export function maskedId(id: string, streamer: boolean, masked: string = kMaskedIdTexts.other): string {
  return streamer ? masked : id;
}

export function MaskedId({ id, streamer, masked = kMaskedIdTexts.other, class: cls = "" }: { id: string; streamer: boolean; masked?: string; class?: string }) {
  return (
    <span class={`${cls} masked-id`.trim()} data-masked={streamer ? "1" : undefined}>
      {maskedId(id, streamer, masked)}
    </span>
  );
}
