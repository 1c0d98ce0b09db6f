// A video attachment: the player with the cached cover as its poster; without one, the first
// frame it loads becomes the cover.

import { useEffect, useState } from "preact/hooks";
import { cachedCover, storeCover } from "./video_cover";

export function VideoPlayer({ id, connection, url }: { id: string; connection: string; url: string }) {
  // undefined: still asking.
  const [poster, setPoster] = useState<string | undefined>(undefined);
  useEffect(() => {
    let current = true;
    void cachedCover(id, connection).then((cover) => {
      if (current) setPoster(cover);
    });
    return () => {
      current = false;
    };
  }, [id, connection]);
  return (
    <video
      class="attachment-video"
      src={url}
      poster={poster || undefined}
      controls
      preload="metadata"
      playsInline
      onLoadedData={(e) => {
        if (poster === "") void storeCover(e.currentTarget, id, connection);
      }}
    />
  );
}
