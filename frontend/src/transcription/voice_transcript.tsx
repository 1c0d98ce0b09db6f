// The transcript under a voice message: "Расшифровать", then "Расшифровываем…", then the text
// (which can be folded away) or the reason there is none. The first request without the speech
// model opens the download dialog from this card.

import { createPortal } from "preact/compat";
import { useEffect, useRef, useState } from "preact/hooks";
import "./transcription.css";
import { transcriptionService, type TranscriptionService } from "./service";
import { errTranscriptionFailed } from "./worker_messages";

type Transcript = { phase: "idle" } | { phase: "pending" } | { phase: "text"; text: string; expanded: boolean } | { phase: "error"; error: string };

const kNoSpeech = "Речь не распознана";

export function VoiceTranscript({ id, connection }: { id: string; connection: string }) {
  const service = transcriptionService.value;
  const [state, setState] = useState<Transcript>({ phase: "idle" });
  if (!service) return null;

  const start = async () => {
    setState({ phase: "pending" });
    if (!(await service.ensureModel(id))) {
      setState({ phase: "idle" });
      return;
    }
    try {
      const text = await service.transcribeAttachment(id, connection);
      setState({ phase: "text", text, expanded: true });
    } catch (error) {
      const message = error instanceof Error ? error.message : "";
      setState({ phase: "error", error: message || errTranscriptionFailed });
    }
  };

  return (
    <div class="voice-transcript" data-transcript={state.phase}>
      {state.phase === "idle" && (
        <button type="button" class="voice-transcript-start" onClick={() => void start()}>
          Расшифровать
        </button>
      )}
      {state.phase === "pending" && <span class="voice-transcript-status">Расшифровываем…</span>}
      {state.phase === "text" && (
        <>
          <button type="button" class="voice-transcript-toggle" onClick={() => setState({ ...state, expanded: !state.expanded })}>
            {state.expanded ? "Скрыть текст" : "Показать текст"}
          </button>
          {state.expanded && <p class="voice-transcript-text">{state.text === "" ? kNoSpeech : state.text}</p>}
        </>
      )}
      {state.phase === "error" && <span class="voice-transcript-status error">{state.error}</span>}
      {/* Above the whole window: the history's scrolling box would clip and cover it. */}
      {service.dialogVisible.value && service.dialogOwner.value === id && createPortal(<ModelDialog service={service} />, document.body)}
    </div>
  );
}

// A modal: focus moves in when it opens, stays inside (Tab cycles its buttons) and goes back to
// what opened it; Escape and a click beside it close it.
function ModelDialog({ service }: { service: TranscriptionService }) {
  const dialog = service.dialog.value;
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    box.current?.querySelector<HTMLButtonElement>("button")?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        service.dismiss();
        return;
      }
      if (e.key !== "Tab" || !box.current) return;
      const buttons = [...box.current.querySelectorAll<HTMLButtonElement>("button")];
      if (buttons.length === 0) return;
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      const next = e.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : (at + 1) % buttons.length;
      e.preventDefault();
      buttons[next]!.focus();
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      if (opener?.isConnected) opener.focus();
    };
  }, [service]);
  if (!dialog) return null;
  const downloading = dialog.phase === "downloading";
  return (
    <div class="transcription-dialog-backdrop" onClick={(e) => e.target === e.currentTarget && service.dismiss()}>
      <div ref={box} class="transcription-dialog" role="dialog" aria-modal="true" aria-labelledby="transcription-dialog-title">
        <h2 id="transcription-dialog-title">Скачать модуль расшифровки?</h2>
        <p>
          Для распознавания русской речи нужен модуль GigaAM размером 225 МБ. Mervik сохранит его на этом компьютере и продолжит расшифровку после
          загрузки.
        </p>
        {downloading && <p class="transcription-dialog-status" role="status">Скачиваем модуль…</p>}
        {dialog.phase === "failed" && <p class="transcription-dialog-status error" role="alert">{dialog.error}</p>}
        <div class="transcription-dialog-actions">
          {!downloading && (
            <button type="button" class="primary" onClick={() => void service.download()}>
              Скачать
            </button>
          )}
          <button type="button" onClick={() => service.dismiss()}>
            {downloading ? "Скрыть" : "Не сейчас"}
          </button>
        </div>
      </div>
    </div>
  );
}
