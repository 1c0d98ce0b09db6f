// The image viewer's menu: saving the picture, with its name, size and dimensions.

import { useLayoutEffect } from "preact/hooks";
import { useDismiss } from "../views/dismiss";
import { imageDetails } from "./image_details";
import type { ImageMenuAt } from "./model";

const kMargin = 8;

export function ImageMenu({ at, label, onSave, onClose }: { at: ImageMenuAt; label: string; onSave: () => void; onClose: () => void }) {
  const ref = useDismiss<HTMLDivElement>(true, onClose);
  // Kept inside the window.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const box = el.getBoundingClientRect();
    el.style.left = `${Math.max(kMargin, Math.min(at.x, innerWidth - box.width - kMargin))}px`;
    el.style.top = `${Math.max(kMargin, Math.min(at.y, innerHeight - box.height - kMargin))}px`;
  });
  return (
    <div ref={ref} class="popover image-menu" role="menu" style={{ left: `${at.x}px`, top: `${at.y}px` }} onClick={(e) => e.stopPropagation()}>
      <button
        type="button"
        role="menuitem"
        onClick={() => {
          onClose();
          onSave();
        }}
      >
        {label}
      </button>
      <div class="image-details">
        <span class="image-name">{at.image.name}</span>
        <span class="image-size">{imageDetails(at.image)}</span>
      </div>
    </div>
  );
}
