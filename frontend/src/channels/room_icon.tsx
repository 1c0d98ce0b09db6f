// A room's icon: the drawing of its key from the page's static "room-icons" folder, painted in
// the text colour (the drawing is a mask).

import { kRoomIcons, roomIcon } from "../state/lists";
import "./sidebar.css";

const kIconLabels = new Map(kRoomIcons);

// The address of the drawing for `key` (relative to the page, so it works under any origin).
export function roomIconUrl(key: string): string {
  return `room-icons/${roomIcon(key)}.svg`;
}

export function RoomIconImage({ icon, title }: { icon: string; title?: boolean }) {
  const key = roomIcon(icon);
  const mask = `url("${roomIconUrl(key)}")`;
  return (
    <span
      class={`room-icon icon-${key}`}
      data-icon={key}
      title={title === true ? kIconLabels.get(key) : undefined}
      aria-hidden="true"
      style={{ maskImage: mask, WebkitMaskImage: mask }}
    />
  );
}
