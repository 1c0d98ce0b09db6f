// The settings tab "Файлы": the shared media cache, the account's downloaded attachments, and the
// file buffer with the files still waiting for their recipients.

import { useEffect, useLayoutEffect, useRef, useState, type Inputs } from "preact/hooks";
import { noticeText } from "../notice";
import type { ClientState } from "../state/client";
import { useDismiss } from "../views/dismiss";
import { bufferFull, type AttachmentFile, type OutgoingFile } from "./files";
import { placeLines } from "./places";
import { formatSize } from "./sizes";
import type { AttachmentViewHost } from "./view_host";

export const kFileTexts = {
  cacheUnknown: "Размер кеша недоступен.",
  cacheClearing: "Очистка кеша…",
  cacheCleared: "Кеш очищен.",
  localUnknown: "Размер вложений недоступен.",
  localClearing: "Удаление вложений…",
  localCleared: "Локальные вложения удалены.",
  localConfirm: "Удалить все скачанные вложения этого аккаунта с устройства?",
  bufferLoading: "Загрузка…",
  bufferMissing: "Файловый буфер недоступен.",
  hint: "Вложения хранятся до получения всеми адресатами или до трёх суток. Стикеры хранятся до удаления.",
  needsRoom: "Для отправки файла нужно освободить место. Удалите стикер, отмените доставку файла или дождитесь получения.",
  empty: "Нет файлов в очереди на доставку.",
} as const;

const sizeText = (size: number | null, unknown: string) => (size === null ? kFileTexts.bufferLoading : Number.isNaN(size) ? unknown : `На диске занято ${formatSize(size)}`);

const kExpiry = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });

export function expiryText(expires: string): string {
  const time = new Date(expires);
  return Number.isNaN(time.getTime()) ? "" : `До ${kExpiry.format(time)}`;
}

export function FilesTab({ page }: { page: AttachmentViewHost }) {
  const model = page.attachments;
  useEffect(() => {
    model.reloadBuffer();
    void model.refreshLocalSize();
    void model.refreshCacheSize();
  }, []);
  return (
    <div class="files-tab">
      <MediaCache page={page} />
      <LocalAttachments page={page} />
      <Buffer page={page} />
    </div>
  );
}

// A button that was disabled or went away (a clearing started, the question closed) takes the
// keyboard focus with it, and the dialog would no longer hear Escape: the focus moves to the
// section's first button that can take it, or the section itself.
function useKeepFocus(ref: { current: HTMLElement | null }, inputs: Inputs): void {
  const first = useRef(true);
  useLayoutEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const section = ref.current;
    const active = document.activeElement as HTMLButtonElement | null;
    if (!section || (active && active !== document.body && active.isConnected && !active.disabled)) return;
    (section.querySelector<HTMLElement>("button:not(:disabled)") ?? section).focus();
  }, inputs);
}

// A clearing's line: what runs, then the result or the error.
function useClearing(run: () => Promise<void>, busy: string, done: string) {
  const [line, setLine] = useState("");
  const [running, setRunning] = useState(false);
  const start = async () => {
    setRunning(true);
    setLine(busy);
    try {
      await run();
      setLine(done);
    } catch (err) {
      setLine(noticeText(err));
    }
    setRunning(false);
  };
  return { line, running, start };
}

function MediaCache({ page }: { page: AttachmentViewHost }) {
  const model = page.attachments;
  const clearing = useClearing(() => model.clearCache(), kFileTexts.cacheClearing, kFileTexts.cacheCleared);
  const ref = useRef<HTMLElement>(null);
  useKeepFocus(ref, [clearing.running]);
  return (
    <section ref={ref} tabIndex={-1} class="files-section" id="files-cache">
      <h3>Кеш медиафайлов</h3>
      <p class="files-size">{sizeText(model.cacheSize.value, kFileTexts.cacheUnknown)}</p>
      <button type="button" id="clear-media-cache" disabled={!page.can("clearMediaCache") || clearing.running} onClick={() => void clearing.start()}>
        Очистить кеш
      </button>
      {clearing.line !== "" && <p class="files-line">{clearing.line}</p>}
    </section>
  );
}

function LocalAttachments({ page }: { page: AttachmentViewHost }) {
  const model = page.attachments;
  const [asking, setAsking] = useState(false);
  const clearing = useClearing(() => model.clearLocal(), kFileTexts.localClearing, kFileTexts.localCleared);
  const size = model.localSize.value;
  const ref = useRef<HTMLElement>(null);
  useKeepFocus(ref, [asking, clearing.running, size]);
  return (
    <section ref={ref} tabIndex={-1} class="files-section" id="files-local">
      <h3>Скачанные вложения</h3>
      <p class="files-size">{sizeText(size, kFileTexts.localUnknown)}</p>
      {asking ? (
        <div class="files-confirm" role="group">
          <p>{kFileTexts.localConfirm}</p>
          <button
            type="button"
            class="danger"
            id="confirm-clear-local"
            onClick={() => {
              setAsking(false);
              void clearing.start();
            }}
          >
            Удалить
          </button>
          <button type="button" onClick={() => setAsking(false)}>
            Отмена
          </button>
        </div>
      ) : (
        <button type="button" id="clear-local" disabled={!size || clearing.running || !page.can("localAttachments")} onClick={() => setAsking(true)}>
          Удалить вложения
        </button>
      )}
      {clearing.line !== "" && <p class="files-line">{clearing.line}</p>}
    </section>
  );
}

function Buffer({ page }: { page: AttachmentViewHost }) {
  const model = page.attachments;
  const buffer = model.buffer.value;
  const answered = model.bufferAnswered.value;
  const hint = bufferFull(buffer) || model.needsRoom.value ? kFileTexts.needsRoom : kFileTexts.hint;
  const stickers = page.can("uploadedStickers");
  return (
    <section class="files-section" id="files-buffer">
      <h3>Файловый буфер</h3>
      {!buffer ? (
        <p class="files-size">{answered || model.liveConnection() === "" ? kFileTexts.bufferMissing : kFileTexts.bufferLoading}</p>
      ) : (
        <>
          <p class="files-size">{`Занято ${formatSize(buffer.used)} из ${formatSize(buffer.limit)}`}</p>
          <meter class="buffer-meter" min={0} max={Math.max(buffer.limit, 1)} value={Math.min(buffer.used, buffer.limit)} />
          {stickers && <p class="files-size" id="buffer-stickers">{`Стикеры занимают ${formatSize(buffer.stickers.reduce((sum, s) => sum + s.size, 0))}`}</p>}
        </>
      )}
      <p class={hint === kFileTexts.hint ? "files-hint" : "files-hint warning"}>{hint}</p>
      {buffer && (
        <ul class="outgoing-files">
          {buffer.outgoing.length === 0 && <li class="empty-list">{kFileTexts.empty}</li>}
          {buffer.outgoing.map((f) => (
            <OutgoingRow key={f.id} page={page} file={f} />
          ))}
        </ul>
      )}
      {buffer && stickers && buffer.stickers.length > 0 && (
        <ul class="uploaded-stickers">
          {buffer.stickers.map((s) => (
            <StickerRow key={s.id} page={page} sticker={s} />
          ))}
        </ul>
      )}
    </section>
  );
}

function StickerRow({ page, sticker }: { page: AttachmentViewHost; sticker: AttachmentFile }) {
  const [deleting, setDeleting] = useState(false);
  return (
    <li class="uploaded-sticker" data-sticker={sticker.id}>
      <span class="outgoing-name">{sticker.name !== "" ? sticker.name : "Стикер"}</span>
      <span class="outgoing-size">{formatSize(sticker.size)}</span>
      <button
        type="button"
        class="sticker-delete"
        disabled={deleting}
        onClick={() => {
          setDeleting(true);
          void page.attachments.deleteSticker(sticker.id).finally(() => setDeleting(false));
        }}
      >
        Удалить стикер
      </button>
    </li>
  );
}

// Whether the chat a file went to is still one of the account's chats.
export function chatReachable(state: ClientState, roomId: string): boolean {
  if (roomId === "") return false;
  if (state.call.value?.id === roomId) return true;
  if (state.directChats.value.some((d) => d.id === roomId)) return true;
  return state.channels.value.some((c) => c.id === roomId || c.rooms.some((r) => r.id === roomId));
}

function OutgoingRow({ page, file }: { page: AttachmentViewHost; file: OutgoingFile }) {
  const model = page.attachments;
  const [menu, setMenu] = useState(false);
  const [canceling, setCanceling] = useState(false);
  const ref = useDismiss<HTMLDivElement>(menu, () => setMenu(false));
  const reachable = chatReachable(page.state, file.roomId);
  const expiry = expiryText(file.expires);
  return (
    <li class="outgoing-file" data-attachment={file.id}>
      <button type="button" class="outgoing-name" aria-haspopup="menu" aria-expanded={menu} onClick={() => setMenu(!menu)}>
        {file.name}
      </button>
      <span class="outgoing-size">{formatSize(file.size)}</span>
      <span class="outgoing-remaining">{`Осталось адресатов: ${file.remaining}`}</span>
      {expiry !== "" && <span class="outgoing-expiry">{expiry}</span>}
      {page.can("deliveryCancel") && (
        <button
          type="button"
          class="outgoing-cancel"
          disabled={canceling}
          onClick={() => {
            setCanceling(true);
            void model.cancelDelivery(file.id).finally(() => setCanceling(false));
          }}
        >
          Отменить доставку
        </button>
      )}
      {menu && (
        <div ref={ref} class="popover file-menu" role="menu">
          {placeLines(file, reachable).map((line) => (
            <p key={line} class="file-place">
              {line}
            </p>
          ))}
          {reachable && (
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setMenu(false);
                model.show(file.roomId, file.id);
              }}
            >
              Показать
            </button>
          )}
        </div>
      )}
    </li>
  );
}
