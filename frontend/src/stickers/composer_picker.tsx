// The picker as the composer opens it: a chosen emoji goes into the draft at the selection.

import type { RefObject } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { Outbox } from "../conversation/outbox";
import { insertEmoji } from "./insert";
import { Picker } from "./picker";
import type { StickerPicker } from "./sticker_picker";
import { StickersTab } from "./stickers_tab";

export interface ComposerPickerProps {
  outbox: Pick<Outbox, "emojiOpen" | "activity">;
  text: string;
  limit: number;
  area: RefObject<HTMLTextAreaElement>;
  // Replaces the draft's text.
  onText: (text: string) => void;
  // The stickers tab's state; absent where the page offers no stickers.
  stickers?: StickerPicker | null;
}

export function ComposerPicker(props: ComposerPickerProps) {
  // Closing unmounts the picker, so its notice goes with it.
  return props.outbox.emojiOpen.value ? <OpenPicker {...props} /> : null;
}

function OpenPicker({ outbox, text, limit, area, onText, stickers }: ComposerPickerProps) {
  const [notice, setNotice] = useState("");
  useEffect(() => {
    void stickers?.load();
  }, []);
  const pick = (emoji: string) => {
    const field = area.current;
    const start = field?.selectionStart ?? text.length;
    const end = field?.selectionEnd ?? text.length;
    const result = insertEmoji(text, start, end, emoji, limit);
    if (!result.ok) {
      setNotice(result.notice);
      return;
    }
    setNotice("");
    onText(result.text);
    if (field) {
      // The caret follows the emoji, so several picks stay in order.
      field.value = result.text;
      field.setSelectionRange(result.caret, result.caret);
    }
  };
  return (
    <Picker
      notice={notice}
      height={stickers?.pickerHeight() ?? "medium"}
      onEmoji={pick}
      onClose={() => (outbox.emojiOpen.value = false)}
      // Only the emoji tab is a picking activity (the picker opens on it).
      onTab={(tab) => (tab === "emoji" ? outbox.activity.begin("emoji") : outbox.activity.finish("emoji"))}
      stickers={stickers && stickers.offered() ? () => <StickersTab picker={stickers} session={stickers.session()} /> : undefined}
    />
  );
}
