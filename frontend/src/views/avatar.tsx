// An avatar: the initials on the name's colour pair, with the image over them once the
// "avatar" event brought it (an image that fails to load is dropped).

import { useEffect, useState } from "preact/hooks";
import type { ReadonlySignal } from "@preact/signals";
import type { ClientState } from "../state/client";
import { avatarColors, initials } from "../state/avatar";

// What an avatar takes from the page: whether it is online (a failed request is asked again),
// the images that arrived, and the request for one.
export interface AvatarHost {
  readonly state: Pick<ClientState, "online">;
  readonly avatarImages: ReadonlySignal<ReadonlyMap<string, string>>;
  wantAvatar(key: string): void;
}

export function Avatar({ page, name, avatarKey = "", image = "", size = 32 }: { page: AvatarHost; name: string; avatarKey?: string; image?: string; size?: number }) {
  const [broken, setBroken] = useState("");
  const colors = avatarColors(name);
  const online = page.state.online.value;
  useEffect(() => {
    if (avatarKey !== "") page.wantAvatar(avatarKey);
  }, [avatarKey, online]);
  const src = image !== "" ? `data:image/jpeg;base64,${image}` : avatarKey !== "" ? (page.avatarImages.value.get(avatarKey) ?? "") : "";
  return (
    <span
      class="avatar"
      aria-hidden="true"
      // One declaration text rather than five properties set one by one (lists draw many avatars).
      style={`background:${colors.background};color:${colors.foreground};width:${size}px;height:${size}px;font-size:${Math.round(size * 0.4)}px`}
    >
      {initials(name)}
      {src !== "" && src !== broken && <img src={src} alt="" onError={() => setBroken(src)} />}
    </span>
  );
}
