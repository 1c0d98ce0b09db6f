// The voice recorder's dialog: the status, the scrolling wave and the clock while recording, pause
// and the finishing buttons, the take's preview with "Заново" and "Отправить", and the errors.

import { useEffect, useState } from "preact/hooks";
import { Modal, type ModalHost } from "../views/dialog";
import { AudioPlayer } from "./audio_player";
import { clockText } from "./clock";
import type { Take, VoiceRecorder } from "./recorder";
import { kVoiceTexts } from "./texts";
import { WaveBars } from "./wave_bars";
import "./voice_messages.css";

function TakePreview({ take, autoplay }: { take: Take; autoplay: boolean }) {
  const [url, setUrl] = useState("");
  useEffect(() => {
    const next = URL.createObjectURL(take.blob);
    setUrl(next);
    return () => URL.revokeObjectURL(next);
  }, [take]);
  if (url === "") return null;
  return <AudioPlayer url={url} title={kVoiceTexts.myRecording} bars={take.bars} knownSeconds={take.seconds} autoplay={autoplay} class="voice-preview" />;
}

export function VoiceRecorderDialog({ page, recorder }: { page: ModalHost; recorder: VoiceRecorder }) {
  const phase = recorder.phase.value;
  const open = phase !== null;
  // While the button is held the focus stays on it, outside the dialog: Escape cancels there too
  // (inside, the dialog's own Escape does).
  useEffect(() => {
    if (!open) return;
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || (e.target instanceof Element && e.target.closest("#voice-recorder"))) return;
      e.preventDefault();
      recorder.close();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [open, recorder]);
  if (phase === null) return null;
  const take = recorder.take.value;
  const live = phase === "recording" || phase === "paused";
  const hold = recorder.mode.value === "hold";
  return (
    <Modal page={page} id="voice-recorder" title={kVoiceTexts.title} onClose={() => recorder.close()}>
      <p class="voice-status" role="status" data-phase={phase}>
        {phase === "error" ? recorder.error.value : recorder.status.value}
      </p>
      {(live || phase === "connecting" || phase === "preparing") && (
        <div class="voice-live">
          <WaveBars bars={recorder.wave.value} class="voice-live-wave" />
          <span class="voice-clock">{clockText(recorder.seconds.value)}</span>
        </div>
      )}
      {(phase === "ready" || phase === "sending") && take && <TakePreview take={take} autoplay={recorder.autoplay.value} />}
      {recorder.sendNote.value !== "" && (
        <p class="voice-send-note" role="alert">
          {recorder.sendNote.value}
        </p>
      )}
      <div class="dialog-actions">
        {live && !hold && (
          <>
            <button type="button" id="voice-pause" onClick={() => (phase === "paused" ? recorder.resume() : recorder.pause())}>
              {phase === "paused" ? kVoiceTexts.resume : kVoiceTexts.pause}
            </button>
            <button type="button" id="voice-listen" onClick={() => recorder.listen()}>
              {kVoiceTexts.listen}
            </button>
            <button type="button" id="voice-send" class="primary" onClick={() => recorder.finishAndSend()}>
              {kVoiceTexts.send}
            </button>
          </>
        )}
        {phase === "ready" && (
          <>
            <button type="button" id="voice-again" onClick={() => recorder.again()}>
              {kVoiceTexts.again}
            </button>
            <button type="button" id="voice-send" class="primary" onClick={() => void recorder.send()}>
              {kVoiceTexts.send}
            </button>
          </>
        )}
        {phase === "error" && recorder.retryable.value && (
          <button type="button" id="voice-retry" class="primary" onClick={() => recorder.retry()}>
            {kVoiceTexts.retry}
          </button>
        )}
        {phase === "sending" && (
          <button type="button" id="voice-cancel-upload" class="close">
            {kVoiceTexts.cancel}
          </button>
        )}
      </div>
    </Modal>
  );
}
