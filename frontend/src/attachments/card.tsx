// An attachment inside a message: its title (and size and "Сохранить как…" for documents), and
// either the state of the missing local copy with the download button, or the copy itself as an
// image preview, a video or an audio player. The card asks for the local copy whenever its file
// changed (a download ended, a copy arrived, the buffer's incoming list moved). While it does not
// know yet it keeps the room of what it will show, and previews and players have fixed boxes, so
// the history does not jump.

import { useComputed } from "@preact/signals";
import { useEffect, useRef, useState } from "preact/hooks";
import { downloadLabel, statusLine } from "./card_status";
import { placeholderShape } from "./card_height";
import { cardTitle, isVideoNote, readFile, type AttachmentFile } from "./files";
import { previewUrl } from "./media_url";
import type { AttachmentModel, ViewedImage } from "./model";
import { formatSize } from "./sizes";
import { VideoPlayer } from "./video_player";
import { AudioPlayer } from "../voice_messages/audio_player";
import { NotePlayer } from "../voice_messages/note_player";
import { VoiceTranscript } from "../transcription/voice_transcript";

export interface CardProps {
  attachments: AttachmentModel;
  // The attachment record of the message.
  file: unknown;
  // A right click on a picture that can be saved: the message's menu opens with it.
  onImageMenu?: (image: ViewedImage, x: number, y: number) => void;
}

const isImageType = (type: string) => type.startsWith("image/");
const isAudioType = (type: string) => type.startsWith("audio/");

// What a copy of type `type` is shown as.
export type CopyView = "image" | "note" | "video" | "audio" | "file" | { missing: string };

export function copyView(file: AttachmentFile, type: string): CopyView {
  if (isVideoNote(file)) return type === "video/mp4" ? "note" : { missing: "Кружочек недоступен" };
  if (file.kind === "voice") return isAudioType(type) ? "audio" : { missing: "Запись недоступна" };
  if (file.kind === "image") return isImageType(type) ? "image" : { missing: "Изображение недоступно" };
  if (file.kind === "" && isImageType(type)) return "image";
  if (type === "image/gif") return "image";
  if (type === "video/mp4") return "video";
  if (isAudioType(type)) return "audio";
  return "file";
}

const isDocument = (file: AttachmentFile) => file.kind !== "image" && file.kind !== "voice" && !isVideoNote(file);

export function AttachmentCard({ attachments, file: raw, onImageMenu }: CardProps) {
  const file = readFile(raw);
  if (!file) return <div class="attachment-card broken">Вложение недоступно</div>;
  return <Card model={attachments} file={file} onImageMenu={onImageMenu} />;
}

type ImageMenuOpener = CardProps["onImageMenu"];

function Card({ model, file, onImageMenu }: { model: AttachmentModel; file: AttachmentFile; onImageMenu: ImageMenuOpener }) {
  const connection = model.connection.value;
  // Only this file's counters: another card's change does not draw this one again.
  const revision = useComputed(() => `${model.revision(file.id)}:${model.revision("")}`).value;
  // What the card says without a copy, as one text: a progress event of another file (a new
  // map of downloads) leaves it equal, so this card is not drawn again.
  const missing = useComputed(() => {
    const facts = model.facts(file.id, file.size);
    return `${statusLine(facts)}\u0001${model.can("attachmentDownloads") ? downloadLabel(facts) : ""}`;
  }).value;
  const clearing = model.clearing.value;
  // undefined: not known yet; "": no local copy.
  const [type, setType] = useState<string | undefined>(undefined);
  useEffect(() => {
    if (connection === "") {
      setType("");
      return;
    }
    let current = true;
    void model.localType(file.id).then((t) => {
      if (current) setType(t);
    });
    return () => {
      current = false;
    };
  }, [connection, file.id, revision]);

  const view = type ? copyView(file, type) : null;
  const document = isDocument(file);
  return (
    <div class={`attachment-card kind-${file.kind || "file"}${type === undefined ? " loading" : ""}`} data-attachment={file.id}>
      <div class="attachment-head">
        <span class="attachment-title">{cardTitle(file)}</span>
        {document && <span class="attachment-size">{formatSize(file.size)}</span>}
        {document && type && !clearing && model.can("attachmentSaving") && (
          <button type="button" class="attachment-save" onClick={() => void model.save(file.id, file.name)}>
            Сохранить как…
          </button>
        )}
      </div>
      {type === undefined && <div class={`attachment-placeholder ${placeholderShape(file)}`} aria-hidden="true" />}
      {type === "" && <Missing model={model} file={file} texts={missing} />}
      {view !== null && !clearing && <CopyContent model={model} file={file} view={view} connection={connection} onImageMenu={onImageMenu} />}
    </div>
  );
}

function Missing({ model, file, texts }: { model: AttachmentModel; file: AttachmentFile; texts: string }) {
  const [status = "", label = ""] = texts.split("\u0001");
  if (status === "" && label === "") return null;
  return (
    <div class="attachment-status-row">
      {status !== "" && <span class="attachment-status">{status}</span>}
      {label !== "" && (
        <button type="button" class="attachment-download" onClick={() => void model.download(file.id)}>
          {label}
        </button>
      )}
    </div>
  );
}

function CopyContent({
  model,
  file,
  view,
  connection,
  onImageMenu,
}: {
  model: AttachmentModel;
  file: AttachmentFile;
  view: CopyView;
  connection: string;
  onImageMenu: ImageMenuOpener;
}) {
  const url = previewUrl(file.id, connection);
  if (typeof view === "object") return <p class="attachment-status unavailable">{view.missing}</p>;
  switch (view) {
    case "image":
      return <ImagePreview model={model} file={file} url={url} onImageMenu={onImageMenu} />;
    case "note":
      return <NotePlayer url={url} />;
    case "video":
      return <VideoPlayer id={file.id} connection={connection} url={url} />;
    case "audio":
      return (
        <AudioPlayer url={url} title={cardTitle(file)} size={file.size} class="attachment-audio">
          {file.kind === "voice" && <VoiceTranscript id={file.id} connection={connection} />}
        </AudioPlayer>
      );
    case "file":
      return null;
  }
}

// The preview's box has a fixed size, so a picture that loaded changes no height: the history
// need not be told.
function ImagePreview({ model, file, url, onImageMenu }: { model: AttachmentModel; file: AttachmentFile; url: string; onImageMenu: ImageMenuOpener }) {
  // The phase belongs to the address it was reached for: another address starts loading.
  const [loaded, setLoaded] = useState<{ url: string; phase: "ready" | "failed" } | null>(null);
  const state = loaded?.url === url ? loaded.phase : "loading";
  const setState = (phase: "ready" | "failed") => setLoaded({ url, phase });
  const size = useRef({ width: 0, height: 0 });
  if (state === "failed") return <p class="attachment-status unavailable">Изображение недоступно</p>;
  const viewed = () => ({ id: file.id, name: file.name, size: file.size, url, ...size.current });
  return (
    <>
      <button
        type="button"
        class={state === "loading" ? "attachment-image skeleton" : "attachment-image"}
        aria-label={`Открыть изображение ${file.name}`}
        onClick={(e) => {
          e.stopPropagation();
          model.viewer.value = viewed();
        }}
        // Without saving, the message's menu opens as it would anywhere else on the message.
        onContextMenu={(e) => {
          if (!onImageMenu || !model.can("attachmentSaving")) return;
          e.preventDefault();
          e.stopPropagation();
          onImageMenu(viewed(), e.clientX, e.clientY);
        }}
      >
        <img
          src={url}
          alt={file.name}
          onLoad={(e) => {
            const img = e.currentTarget;
            size.current = { width: img.naturalWidth, height: img.naturalHeight };
            setState("ready");
          }}
          onError={() => setState("failed")}
        />
      </button>
    </>
  );
}
