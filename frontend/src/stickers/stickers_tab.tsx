// The stickers tab: each collection as a heading button with its first four stickers; an opened
// collection shows all of them, most sent first, with "Все паки" back to the same place.

import { useLayoutEffect, useRef } from "preact/hooks";
import { mediaRelayUrl, stickerPreviewUrl } from "../conversation/message_parts";
import { byUse, kFrequentCollection, type Collection, type PickerSticker } from "./collections";
import { kStickerTexts, type StickerPicker } from "./sticker_picker";
import { kSettingsTexts } from "./settings_texts";

// How many stickers a collection shows in the list of all.
export const kCollectionPreview = 4;

export function stickerImage(sticker: PickerSticker, session: string): string {
  return sticker.source.kind === "uploaded" ? stickerPreviewUrl(sticker.source.stickerId, session, "", "") : mediaRelayUrl(session, sticker.source.link);
}

function Sticker({ picker, sticker, session }: { picker: StickerPicker; sticker: PickerSticker; session: string }) {
  const failed = picker.isFailed(sticker);
  return (
    <button
      type="button"
      class={`sticker-cell${failed ? " failed" : ""}`}
      disabled={failed}
      title={failed ? kStickerTexts.unavailable : undefined}
      onClick={() => picker.send(sticker)}
    >
      {failed ? <span class="sticker-unavailable">{kStickerTexts.unavailable}</span> : <img src={stickerImage(sticker, session)} alt="" loading="lazy" onError={() => picker.markFailed(sticker)} />}
    </button>
  );
}

function Grid({ picker, stickers, session }: { picker: StickerPicker; stickers: readonly PickerSticker[]; session: string }) {
  return (
    <div class="sticker-grid">
      {stickers.map((s) => (
        <Sticker key={`${s.collection} ${s.key}`} picker={picker} sticker={s} session={session} />
      ))}
    </div>
  );
}

// The stickers of a collection in picker order: the frequent one is already by count.
function ordered(picker: StickerPicker, c: Collection): PickerSticker[] {
  return c.id === kFrequentCollection ? c.stickers : byUse(picker.library.value, c.stickers);
}

export function StickersTab({ picker, session }: { picker: StickerPicker; session: string }) {
  const list = useRef<HTMLDivElement>(null);
  const opened = picker.opened.value;
  const shown = picker.shown.value;
  const collection = opened === null ? undefined : shown.find((c) => c.id === opened);
  useLayoutEffect(() => {
    if (opened === null && list.current) list.current.scrollTop = picker.listScroll;
  }, [opened]);
  if (collection) {
    return (
      <div class="sticker-collection" data-collection={collection.id}>
        <button type="button" class="sticker-back" onClick={() => picker.open(null)}>
          {kStickerTexts.allPacks}
        </button>
        <h3 class="sticker-collection-title">{collection.title}</h3>
        <Grid picker={picker} stickers={ordered(picker, collection)} session={session} />
      </div>
    );
  }
  return (
    <div ref={list} class="sticker-list">
      {picker.settingsOffered() && (
        <button type="button" id="sticker-settings-open" class="sticker-gear" title={kSettingsTexts.gear} aria-label={kSettingsTexts.gear} onClick={() => picker.openSettings()}>
          ⚙
        </button>
      )}
      {picker.packsError.value !== "" && <p class="picker-notice">{picker.packsError.value}</p>}
      {shown.map((c) => (
        <section key={c.id} class="sticker-section" data-collection={c.id}>
          <button type="button" class="sticker-heading" onClick={() => picker.open(c.id, list.current?.scrollTop ?? 0)}>
            {c.title}
          </button>
          <Grid picker={picker} stickers={ordered(picker, c).slice(0, kCollectionPreview)} session={session} />
        </section>
      ))}
    </div>
  );
}
