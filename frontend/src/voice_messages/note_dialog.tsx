// "Записать кружочек": the round camera picture, the timer against the minute, start and finish,
// then the take in the round player with "Заново" and "Отправить".

import { useEffect, useRef } from "preact/hooks";
import { Modal, type ModalHost } from "../views/dialog";
import { clockText } from "./clock";
import { BlobNotePlayer } from "./note_player";
import type { NoteRecorder } from "./note_recorder";
import { kNoteTexts } from "./texts";
import "./voice_messages.css";

function LivePicture({ stream }: { stream: MediaStream }) {
  const video = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    const el = video.current;
    if (!el) return;
    el.srcObject = stream;
    void el.play().catch(() => undefined);
    return () => {
      el.srcObject = null;
    };
  }, [stream]);
  return (
    <div class="note-round note-preview">
      <video ref={video} muted playsInline autoplay />
    </div>
  );
}

export function NoteRecorderDialog({ page, recorder, onSend }: { page: ModalHost; recorder: NoteRecorder; onSend: () => void }) {
  const phase = recorder.phase.value;
  if (phase === null) return null;
  const stream = recorder.stream.value;
  const take = recorder.take.value;
  return (
    <Modal page={page} id="video-note-recorder" title={kNoteTexts.title} onClose={() => recorder.close()}>
      {phase === "connecting" && (
        <p class="voice-status" role="status">
          {kNoteTexts.connecting}
        </p>
      )}
      {phase === "error" && (
        <p class="voice-status note-error" role="alert">
          {recorder.error.value}
        </p>
      )}
      {(phase === "camera" || phase === "recording") && stream && <LivePicture stream={stream} />}
      {(phase === "camera" || phase === "recording") && (
        <p class="note-timer" data-phase={phase}>
          {clockText(recorder.seconds.value) + kNoteTexts.limitSuffix}
        </p>
      )}
      {phase === "preview" && take && <BlobNotePlayer blob={take.blob} />}
      <div class="dialog-actions">
        {phase === "camera" && (
          <button type="button" id="note-start" class="primary" onClick={() => recorder.record()}>
            {kNoteTexts.start}
          </button>
        )}
        {phase === "recording" && (
          <button type="button" id="note-finish" class="primary" onClick={() => recorder.finish()}>
            {kNoteTexts.finish}
          </button>
        )}
        {phase === "preview" && (
          <>
            <button type="button" id="note-again" onClick={() => recorder.again()}>
              {kNoteTexts.again}
            </button>
            <button type="button" id="note-send" class="primary" onClick={onSend}>
              {kNoteTexts.send}
            </button>
          </>
        )}
      </div>
    </Modal>
  );
}
