// The round player in a card or a pending entry: the "mervik-video-note" element for `url`.

import { useEffect, useRef } from "preact/hooks";
import { defineVideoNote } from "./note_element";
import "./voice_messages.css";

export function NotePlayer({ url }: { url: string }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    defineVideoNote();
    const el = document.createElement("mervik-video-note");
    el.setAttribute("src", url);
    box.current?.append(el);
    return () => el.remove();
  }, [url]);
  return <div class="note-player" ref={box} />;
}

// The player of a local take (a Blob), with its object address for as long as it is shown.
export function BlobNotePlayer({ blob }: { blob: Blob }) {
  const url = useObjectUrl(blob);
  return url === "" ? null : <NotePlayer url={url} />;
}

export function useObjectUrl(blob: Blob): string {
  const url = useRef("");
  const made = useRef<Blob | null>(null);
  if (made.current !== blob) {
    if (url.current !== "") URL.revokeObjectURL(url.current);
    url.current = URL.createObjectURL(blob);
    made.current = blob;
  }
  useEffect(
    () => () => {
      if (url.current !== "") URL.revokeObjectURL(url.current);
      url.current = "";
      made.current = null;
    },
    [],
  );
  return url.current;
}
