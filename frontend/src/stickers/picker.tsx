// The picker beside the composer: a popover above it, right-aligned with it, no taller than the
// space above it, with the emoji tab (and the stickers tab where the page offers stickers).

import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { useDismiss } from "../views/dismiss";
import { kPickerEmoji } from "./emoji_list";
import { nextCell, nextTab } from "./tabs";
import type { EmojiPickerHeight } from "../settings/preferences";
import "./stickers.css";

export type PickerTab = "emoji" | "stickers";

export const kPickerTexts = {
  emoji: "Эмодзи",
  stickers: "Стикеры",
} as const;

// Cells per row of the emoji grid (the style sheet draws the same).
export const kEmojiColumns = 8;
// The popover keeps this much room between its top and the window's.
const kTopGapPx = 8;
// The popover's height for each choice of the preference; the space above still caps it.
export const kPickerHeightPx: Record<EmojiPickerHeight, number> = { medium: 360, large: 520 };

export interface PickerProps {
  onEmoji: (emoji: string) => void;
  onClose: () => void;
  // A line under the grid (the draft's limit when an emoji did not fit).
  notice: string;
  // The stickers tab's content; without it the tab is not shown.
  stickers?: () => ComponentChildren;
  // Called when the shown tab changes (the emoji tab is a picking activity).
  onTab?: (tab: PickerTab) => void;
  height?: EmojiPickerHeight;
}

function EmojiGrid({ onEmoji }: { onEmoji: (emoji: string) => void }) {
  const grid = useRef<HTMLDivElement>(null);
  const move = (e: KeyboardEvent, index: number) => {
    const next = nextCell(kPickerEmoji.length, kEmojiColumns, index, e.key);
    if (next === null) return;
    e.preventDefault();
    grid.current?.querySelectorAll<HTMLButtonElement>(".emoji-cell")[next]?.focus();
  };
  return (
    <div ref={grid} class="emoji-grid" role="group" aria-label={kPickerTexts.emoji}>
      {kPickerEmoji.map((e, i) => (
        <button
          key={e.emoji}
          type="button"
          class="emoji-cell"
          title={e.name}
          aria-label={e.name}
          tabIndex={i === 0 ? 0 : -1}
          onClick={() => onEmoji(e.emoji)}
          onKeyDown={(ev) => move(ev, i)}
        >
          {e.emoji}
        </button>
      ))}
    </div>
  );
}

export function Picker({ onEmoji, onClose, notice, stickers, onTab, height = "medium" }: PickerProps) {
  const ref = useDismiss<HTMLDivElement>(true, onClose);
  const [tab, setTab] = useState<PickerTab>("emoji");
  const tabs: PickerTab[] = stickers ? ["emoji", "stickers"] : ["emoji"];
  const shown = tabs.includes(tab) ? tab : "emoji";
  const [maxHeight, setMaxHeight] = useState<number | null>(null);
  useLayoutEffect(() => {
    const parent = ref.current?.offsetParent ?? ref.current?.parentElement;
    if (!parent) return;
    const top = parent.getBoundingClientRect().top;
    if (top > 0) setMaxHeight(Math.max(0, top - kTopGapPx));
  }, []);
  const choose = (next: PickerTab) => {
    setTab(next);
    onTab?.(next);
  };
  return (
    <div ref={ref} id="emoji-picker" class="emoji-picker" role="dialog" aria-label={kPickerTexts.emoji} data-height={height}
      style={`height:${kPickerHeightPx[height]}px` + (maxHeight !== null ? `;max-height:${maxHeight}px` : "")}
    >
      <div
        class="picker-tabs"
        role="tablist"
        onKeyDown={(e) => {
          const next = nextTab(tabs, shown, e.key);
          if (next === null) return;
          e.preventDefault();
          choose(next);
          ref.current?.querySelector<HTMLElement>(`#picker-tab-${next}`)?.focus();
        }}
      >
        {tabs.map((t) => (
          <button
            key={t}
            id={`picker-tab-${t}`}
            type="button"
            role="tab"
            class={`picker-tab${t === shown ? " selected" : ""}`}
            aria-selected={t === shown}
            tabIndex={t === shown ? 0 : -1}
            onClick={() => choose(t)}
          >
            {kPickerTexts[t]}
          </button>
        ))}
      </div>
      <div class="picker-body" role="tabpanel" aria-labelledby={`picker-tab-${shown}`}>
        {shown === "emoji" ? <EmojiGrid onEmoji={onEmoji} /> : stickers?.()}
      </div>
      {notice !== "" && (
        <p class="picker-notice" role="status">
          {notice}
        </p>
      )}
    </div>
  );
}
