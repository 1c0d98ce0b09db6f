// The attach button, the dialogs "Отправить вложение" and "Качество видео", and the rows of
// failed sends above the composer.

import { useEffect, useState } from "preact/hooks";
import { Modal, type ModalHost } from "../../views/dialog";
import { kDocumentLimit } from "../sizes";
import type { AttachmentSend, VideoChoice, VideoDialog } from "./send";
import { kSendTexts } from "./texts";
import { kVideoPresets, presetLabel } from "./video_plan";
import "./send.css";

export function AttachButton({ send }: { send: AttachmentSend }) {
  const { disabled, title } = send.button();
  return (
    <button
      type="button"
      id="attach-button"
      class="icon-button attach-button"
      aria-label={title}
      title={title}
      disabled={disabled}
      onClick={() => send.openAttach()}
    >
      <svg class="composer-icon" viewBox="0 0 20 20" aria-hidden="true">
        <path d="M13.6 6.4 8 12a1.6 1.6 0 0 0 2.3 2.3l6-6a3.2 3.2 0 0 0-4.5-4.5l-6.2 6.2a4.8 4.8 0 0 0 6.8 6.8l5.2-5.2" />
      </svg>
    </button>
  );
}

function Entry({ id, label, hint, disabled, onPick }: { id: string; label: string; hint?: string; disabled: boolean; onPick: () => void }) {
  return (
    <button type="button" id={id} class="attachment-mode" disabled={disabled} onClick={onPick}>
      <span class="attachment-mode-label">{label}</span>
      {hint !== undefined && <span class="attachment-mode-hint">{hint}</span>}
    </button>
  );
}

// The choices of what to send; "Записать кружочек" where the page records video notes.
export function AttachModesDialog({ page, send, videoNote }: { page: ModalHost; send: AttachmentSend; videoNote?: { label: string; open: () => void } | null }) {
  if (!send.modesOpen.value) return null;
  const files = !send.fileEntries();
  return (
    <Modal page={page} id="attachment-modes" title={kSendTexts.modesTitle} onClose={() => (send.modesOpen.value = false)}>
      <div class="attachment-modes">
        <Entry id="attach-image" label={kSendTexts.image} disabled={files} onPick={() => void send.chooseImages()} />
        <Entry id="attach-video" label={kSendTexts.video} hint={kSendTexts.videoHint} disabled={files} onPick={() => void send.chooseVideo()} />
        {videoNote && <Entry id="attach-note" label={videoNote.label} disabled={files} onPick={videoNote.open} />}
        <Entry id="attach-file" label={kSendTexts.file} hint={kSendTexts.fileHint} disabled={files} onPick={() => send.chooseDocument()} />
        {send.attachState.value.polls && <Entry id="attach-poll" label={kSendTexts.poll} disabled={false} onPick={() => send.choosePoll()} />}
      </div>
    </Modal>
  );
}

function Preview({ file }: { file: File }) {
  const [url, setUrl] = useState("");
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (typeof URL.createObjectURL !== "function") {
      setFailed(true);
      return;
    }
    const next = URL.createObjectURL(file);
    setUrl(next);
    setFailed(false);
    return () => URL.revokeObjectURL(next);
  }, [file]);
  if (failed || url === "") return <p class="video-preview-missing">{kSendTexts.noPreview}</p>;
  return <video class="video-preview" src={url} muted controls preload="metadata" onError={() => setFailed(true)} />;
}

function choices(dialog: VideoDialog): { id: VideoChoice; label: string; disabled: boolean }[] {
  const info = dialog.info;
  const duration = info?.durationSeconds ?? null;
  const presets = kVideoPresets.map((p) => {
    // Unread or unreadable files get the plain name; a readable one this window cannot encode says so.
    if (!dialog.convertible) return { id: p.id, label: info ? p.label + kSendTexts.noConversion : p.label, disabled: true };
    const label = presetLabel(p, duration, info?.hasAudio ?? false);
    return { id: p.id, label, disabled: label.endsWith(kSendTexts.tooLong) };
  });
  const tooLarge = dialog.file.size > kDocumentLimit;
  return [...presets, { id: "original", label: kSendTexts.original + (tooLarge ? kSendTexts.originalLimit : ""), disabled: tooLarge }];
}

export function VideoQualityDialog({ page, send }: { page: ModalHost; send: AttachmentSend }) {
  const dialog = send.video.value;
  if (!dialog) return null;
  const converting = dialog.progress !== null;
  const list = choices(dialog);
  const current = list.find((c) => c.id === dialog.choice);
  return (
    <Modal page={page} id="video-quality" title={kSendTexts.qualityTitle} onClose={() => send.cancelVideo()}>
      <p class="video-name">{dialog.file.name}</p>
      <Preview file={dialog.file} />
      <div class="video-choices" role="radiogroup" aria-label={kSendTexts.qualityTitle}>
        {list.map((c) => (
          <label key={c.id} class={`video-choice${c.disabled ? " disabled" : ""}`}>
            <input
              type="radio"
              name="video-quality"
              value={c.id}
              checked={dialog.choice === c.id}
              disabled={c.disabled || converting}
              onChange={() => send.chooseQuality(c.id)}
            />
            <span>{c.label}</span>
          </label>
        ))}
      </div>
      {converting && (
        <p class="video-progress" role="status">
          {kSendTexts.compressing + dialog.progress + "%"}
        </p>
      )}
      <div class="dialog-actions">
        <button type="button" class="close">
          {kSendTexts.cancel}
        </button>
        <button type="button" id="video-send" class="primary" disabled={converting || !current || current.disabled || dialog.info === undefined} onClick={() => void send.sendVideo()}>
          {kSendTexts.send}
        </button>
      </div>
    </Modal>
  );
}

export function FailureRows({ send, chat }: { send: AttachmentSend; chat: string }) {
  const rows = send.jobs.failures.value.filter((f) => f.chat === chat);
  if (rows.length === 0) return null;
  return (
    <ul class="attachment-failures">
      {rows.map((row) => (
        <li key={row.tag} class="attachment-failure" data-tag={row.tag} role="alert">
          <span class="attachment-failure-name">{kSendTexts.failedPrefix + row.name}</span>
          <button type="button" class="link attachment-retry" onClick={() => send.jobs.retry(row.tag)}>
            {kSendTexts.retry}
          </button>
          <button type="button" class="link attachment-dismiss" onClick={() => send.jobs.dismiss(row.tag)}>
            {kSendTexts.dismiss}
          </button>
        </li>
      ))}
    </ul>
  );
}
