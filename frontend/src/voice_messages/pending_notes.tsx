// The video notes of the open chat still on their way, each a round entry at the end of the
// history with its state.

import { BlobNotePlayer } from "./note_player";
import type { NoteSender, PendingNote } from "./note_send";
import { kNoteTexts } from "./texts";
import "./voice_messages.css";

export function noteStateText(p: Pick<PendingNote, "state" | "progress">): string {
  switch (p.state) {
    case "queued":
      return kNoteTexts.queued;
    case "converting":
      return `${kNoteTexts.converting} ${p.progress}%`;
    case "uploading":
      return `${kNoteTexts.uploading} ${p.progress}%`;
    case "sent":
      return kNoteTexts.sent;
    case "failed":
      return kNoteTexts.failed;
  }
}

export function PendingNotes({ notes, chat }: { notes: NoteSender; chat: string }) {
  const list = notes.of(chat);
  if (list.length === 0) return null;
  return (
    <ul class="pending-notes">
      {list.map((p) => (
        <li key={p.tag} class="note-pending" data-tag={p.tag} data-state={p.state}>
          <BlobNotePlayer blob={p.preview} />
          <span class="note-pending-state" role="status">
            {noteStateText(p)}
          </span>
          {p.state === "failed" && (
            <span class="note-pending-actions">
              <button type="button" class="link note-retry" onClick={() => notes.retry(p.tag)}>
                {kNoteTexts.retry}
              </button>
              <button type="button" class="link note-remove" onClick={() => notes.remove(p.tag)}>
                {kNoteTexts.remove}
              </button>
            </span>
          )}
        </li>
      ))}
    </ul>
  );
}
