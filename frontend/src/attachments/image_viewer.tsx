// The image viewer: the picture at the window's size; its menu saves the file.

import "./attachments.css";
import { useEffect, useRef, useState } from "preact/hooks";
import { Modal } from "../views/dialog";
import { ImageMenu } from "./image_menu";
import type { ImageMenuAt } from "./model";
import type { AttachmentViewHost } from "./view_host";

export function ImageViewer({ page }: { page: AttachmentViewHost }) {
  const model = page.attachments;
  const image = model.viewer.value;
  const [menu, setMenu] = useState<ImageMenuAt | null>(null);
  // The viewer has nothing the dialog would focus by itself; without the focus inside, Escape
  // (handled by the dialog) would go to the preview that opened it and close nothing.
  const area = useRef<HTMLDivElement>(null);
  const open = image !== null;
  useEffect(() => {
    if (open) area.current?.focus({ preventScroll: true });
  }, [open]);
  if (!image) return null;
  const close = () => {
    setMenu(null);
    model.viewer.value = null;
  };
  return (
    <Modal page={page} id="image-viewer" title={image.name} onClose={close}>
      <div class="image-viewer" ref={area} tabIndex={-1}>
        <img
          src={image.url}
          alt={image.name}
          onContextMenu={(e) => {
            e.preventDefault();
            setMenu({ x: e.clientX, y: e.clientY, image });
          }}
        />
      </div>
      {menu && model.can("attachmentSaving") && <ImageMenu at={menu} label="Загрузить как…" onSave={() => void model.save(image.id, image.name)} onClose={() => setMenu(null)} />}
    </Modal>
  );
}
