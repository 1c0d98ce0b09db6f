// The sticker settings dialog with its crop step and the pack access dialog.

import { useEffect, useRef, useState } from "preact/hooks";
import { Modal, type ModalHost } from "../views/dialog";
import { mediaRelayUrl, stickerPreviewUrl } from "../conversation/message_parts";
import { kMineCollection, type PickerSticker } from "./collections";
import { cropButtonText, keyed, normalised, wholeRect, kCropTexts, type CropRect } from "./crop";
import { accessState, cropTitle, friendPackLabel, kSettingsTexts } from "./settings_texts";
import { saveTargets, type StickerSettings } from "./settings_model";
import { catalogThumb, kCatalogPacks } from "./catalog";
import { loadPicture, prepareSticker } from "./sticker_image";
import "./stickers.css";

export interface StickerSettingsViewHost extends ModalHost {
  readonly stickerSettings: StickerSettings;
  // The outside catalogue's origin ("" = none).
  stickerCatalogOrigin(): string;
  stickerSession(): string;
  // The friends a pack may be shared with, by the identifier the server keeps in "sharedWith".
  stickerFriends(): readonly { id: string; name: string }[];
}

function imageOf(sticker: PickerSticker, session: string): string {
  return sticker.source.kind === "uploaded" ? stickerPreviewUrl(sticker.source.stickerId, session, "", "") : mediaRelayUrl(session, sticker.source.link);
}

function StickerGrid({ model, session }: { model: StickerSettings; session: string }) {
  const current = model.current.value;
  const mode = model.mode.value;
  if (!current || current.stickers.length === 0) return <p class="sticker-settings-empty">{kSettingsTexts.empty}</p>;
  return (
    <div class={`sticker-settings-grid mode-${mode}`}>
      {current.stickers.map((s) => (
        <button
          key={s.key}
          type="button"
          class="settings-sticker"
          data-key={s.key}
          disabled={mode === "view" || model.busy.value}
          title={mode === "manage" ? "Удалить" : mode === "crop" ? kSettingsTexts.crop : undefined}
          onClick={() => (mode === "manage" ? void model.deleteSticker(s) : mode === "crop" ? void model.recrop(s) : undefined)}
        >
          <img src={imageOf(s, session)} alt="" />
        </button>
      ))}
    </div>
  );
}

function CropDialog({ page }: { page: StickerSettingsViewHost }) {
  const model = page.stickerSettings;
  const step = model.cropping.value!;
  const [picture, setPicture] = useState<{ image: HTMLImageElement; url: string } | null>(null);
  const [rect, setRect] = useState<CropRect | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const drag = useRef<{ x: number; y: number; rect: CropRect } | null>(null);
  useEffect(() => {
    let release: (() => void) | null = null;
    let live = true;
    setPicture(null);
    setRect(null);
    loadPicture(step.file).then(
      (p) => {
        if (!live) return p.release();
        release = p.release;
        setPicture({ image: p.image, url: p.image.src });
        setRect(wholeRect(p.image.naturalWidth, p.image.naturalHeight));
      },
      (err: unknown) => {
        if (live) model.error.value = String(err);
        if (live) model.skip();
      },
    );
    return () => {
      live = false;
      release?.();
    };
  }, [step.file]);
  const w = picture?.image.naturalWidth ?? 1;
  const h = picture?.image.naturalHeight ?? 1;
  const busy = model.busy.value;
  const title = step.count > 1 ? cropTitle(step.index, step.count) : kSettingsTexts.cropTitle;
  const confirm = () => {
    if (!picture || !rect) return;
    const image = picture.image;
    const chosen = rect;
    void model.saveCropped(() => prepareSticker(step.file, image, chosen));
  };
  return (
    <Modal page={page} id="sticker-crop-dialog" title={title} escape={!busy} closable={!busy} onClose={() => (model.cropping.value = null)}>
      <div
        ref={box}
        class="sticker-crop-area"
        tabIndex={0}
        aria-label={kSettingsTexts.cropTitle}
        onKeyDown={(e) => {
          if (!rect) return;
          const next = keyed(rect, e.key, e.shiftKey, w, h);
          if (!next) return;
          e.preventDefault();
          setRect(next);
        }}
        onPointerDown={(e) => {
          if (!rect) return;
          drag.current = { x: e.clientX, y: e.clientY, rect };
          (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
        }}
        onPointerMove={(e) => {
          const d = drag.current;
          const el = box.current;
          if (!d || !el) return;
          const bounds = el.getBoundingClientRect();
          if (bounds.width === 0 || bounds.height === 0) return;
          const dx = ((e.clientX - d.x) * w) / bounds.width;
          const dy = ((e.clientY - d.y) * h) / bounds.height;
          setRect(normalised({ left: d.rect.left + dx, top: d.rect.top + dy, right: d.rect.right + dx, bottom: d.rect.bottom + dy }, w, h));
        }}
        onPointerUp={() => (drag.current = null)}
      >
        {picture && <img src={picture.url} alt="" draggable={false} />}
        {picture && rect && (
          <div
            class="sticker-crop-frame"
            data-rect={`${rect.left},${rect.top},${rect.right},${rect.bottom}`}
            style={`left:${(rect.left / w) * 100}%;top:${(rect.top / h) * 100}%;width:${((rect.right - rect.left) / w) * 100}%;height:${((rect.bottom - rect.top) / h) * 100}%`}
          />
        )}
      </div>
      {model.error.value !== "" && <p class="sticker-settings-error">{model.error.value}</p>}
      <div class="dialog-actions">
        {step.count > 1 && (
          <button id="sticker-crop-skip" type="button" disabled={busy} onClick={() => model.skip()}>
            {kCropTexts.skip}
          </button>
        )}
        <button id="sticker-crop-confirm" type="button" class="primary" disabled={busy || !rect} onClick={confirm}>
          {rect ? cropButtonText(rect, w, h, step.recrop !== null) : kCropTexts.whole}
        </button>
      </div>
    </Modal>
  );
}

function AccessDialog({ page }: { page: StickerSettingsViewHost }) {
  const model = page.stickerSettings;
  const pack = model.currentPack.value;
  const friends = page.stickerFriends();
  const [chosen, setChosen] = useState<ReadonlySet<string>>(() => new Set(pack?.sharedWith ?? []));
  if (!pack) return null;
  const busy = model.busy.value;
  return (
    <Modal page={page} id="sticker-access-dialog" title={kSettingsTexts.accessTitle} escape={!busy} closable={!busy} onClose={() => (model.accessOpen.value = false)}>
      <p id="sticker-access-state">{accessState(pack)}</p>
      <p class="hint">{kSettingsTexts.publishHint}</p>
      <button id="sticker-publish" type="button" disabled={busy || pack.public} onClick={() => void model.publish(true)}>
        {kSettingsTexts.publish}
      </button>
      {friends.length === 0 ? (
        <p class="hint">{kSettingsTexts.noFriends}</p>
      ) : (
        <fieldset class="sticker-access-friends">
          {friends.map((f) => (
            <label key={f.id}>
              <input
                type="checkbox"
                value={f.id}
                checked={chosen.has(f.id)}
                onChange={(e) => {
                  const next = new Set(chosen);
                  if ((e.currentTarget as HTMLInputElement).checked) next.add(f.id);
                  else next.delete(f.id);
                  setChosen(next);
                }}
              />
              {f.name}
            </label>
          ))}
        </fieldset>
      )}
      {friends.length > 0 && (
        <button id="sticker-share" type="button" disabled={busy} onClick={() => void model.share([...chosen])}>
          {kSettingsTexts.shareChosen}
        </button>
      )}
      <p class="hint">{kSettingsTexts.unpublishHint}</p>
      <button id="sticker-unpublish" type="button" disabled={busy || (!pack.public && pack.sharedWith.length === 0)} onClick={() => void model.publish(false)}>
        {kSettingsTexts.unpublish}
      </button>
      {model.error.value !== "" && <p class="sticker-settings-error">{model.error.value}</p>}
    </Modal>
  );
}

function PackControls({ model, onAccess }: { model: StickerSettings; onAccess: () => void }) {
  const pack = model.currentPack.value;
  const busy = model.busy.value;
  if (!pack) return null;
  if (pack.imported) {
    return (
      <div class="sticker-pack-controls">
        <span class="hint">{friendPackLabel(pack.title, pack.author)}</span>
        {pack.canUpdate ? (
          <button id="sticker-update" type="button" disabled={busy} onClick={() => void model.updateImported()}>
            {kSettingsTexts.update}
          </button>
        ) : (
          <span class="hint">{kSettingsTexts.cannotUpdate}</span>
        )}
      </div>
    );
  }
  const shared = pack.public || pack.sharedWith.length > 0;
  return (
    <div class="sticker-pack-controls">
      <span id="sticker-pack-state" class="hint">
        {accessState(pack)}
      </span>
      <button id="sticker-access" type="button" disabled={busy} onClick={onAccess}>
        {shared ? kSettingsTexts.access : kSettingsTexts.share}
      </button>
    </div>
  );
}

function FromMessage({ model }: { model: StickerSettings }) {
  const from = model.fromMessage.value;
  const [chosen, setTarget] = useState("");
  if (!from) return null;
  const targets = model.all.value.filter((c) => saveTargets(model, from).includes(c.id));
  const target = targets.some((c) => c.id === chosen) ? chosen : (targets[0]?.id ?? "");
  if (targets.length === 0) {
    return (
      <section id="sticker-from-message" class="sticker-settings-section">
        <h3>{kSettingsTexts.saveFromMessage}</h3>
        <p class="hint">{kSettingsTexts.packFirst}</p>
      </section>
    );
  }
  return (
    <section id="sticker-from-message" class="sticker-settings-section">
      <h3>{kSettingsTexts.saveFromMessage}</h3>
      <label>
        {kSettingsTexts.saveToCollection}
        <select id="sticker-save-target" value={target} onChange={(e) => setTarget((e.currentTarget as HTMLSelectElement).value)}>
          {targets.map((c) => (
            <option key={c.id} value={c.id}>
              {c.title}
            </option>
          ))}
        </select>
      </label>
      <button id="sticker-save-message" type="button" class="primary" disabled={model.busy.value} onClick={() => void model.saveFromMessage(target)}>
        {kSettingsTexts.saveFromMessage}
      </button>
    </section>
  );
}

export function StickerSettingsDialog({ page }: { page: StickerSettingsViewHost }) {
  const model = page.stickerSettings;
  if (!model.isOpen.value) return null;
  if (!model.sameAccount()) {
    // Another account's window content: whatever was under way is dropped with it.
    queueMicrotask(() => model.close(true));
    return null;
  }
  return <OpenSettings page={page} />;
}

function OpenSettings({ page }: { page: StickerSettingsViewHost }) {
  const model = page.stickerSettings;
  const session = page.stickerSession();
  const [link, setLink] = useState("");
  const [title, setTitle] = useState("");
  const [friendPack, setFriendPack] = useState("");
  const files = useRef<HTMLInputElement>(null);
  const busy = model.busy.value;
  const current = model.current.value;
  const pack = model.currentPack.value;
  const mode = model.mode.value;
  const ownPack = pack !== undefined && !pack.imported;
  const mine = current?.id === kMineCollection;
  const catalog = model.currentCatalog.value;
  const origin = page.stickerCatalogOrigin();
  const friendPacks = model.friendPacks.value;
  const chosenFriendPack = friendPacks.some((p) => p.id === friendPack) ? friendPack : (friendPacks[0]?.id ?? "");
  const messagePack = model.messagePack.value;
  return (
    <>
      <Modal page={page} id="sticker-settings" title={kSettingsTexts.title} escape={!busy} closable={!busy} onClose={() => model.close()}>
        <FromMessage model={model} />
        {messagePack && (
          <section id="sticker-public-pack" class="sticker-settings-section">
            <h3>{kSettingsTexts.publicPacks}</h3>
            <span>{friendPackLabel(messagePack.title, messagePack.author)}</span>
            <button type="button" id="sticker-import-message-pack" disabled={busy} onClick={() => void model.importPack(messagePack.id)}>
              {kSettingsTexts.importPack}
            </button>
          </section>
        )}
        <div class="sticker-settings-row">
          <label>
            {kSettingsTexts.collection}
            <select id="sticker-collection" value={current?.id} disabled={busy} onChange={(e) => model.select((e.currentTarget as HTMLSelectElement).value)}>
              {model.all.value.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.title}
                </option>
              ))}
            </select>
          </label>
          {(mine || ownPack || catalog) && (current?.stickers.length ?? 0) > 0 && (
            <button id="sticker-manage" type="button" aria-pressed={mode === "manage"} disabled={busy} onClick={() => (model.mode.value = mode === "manage" ? "view" : "manage")}>
              {mode === "manage" ? kSettingsTexts.done : kSettingsTexts.manage}
            </button>
          )}
          {(mine || ownPack) && (current?.stickers.length ?? 0) > 0 && (
            <button id="sticker-crop-mode" type="button" aria-pressed={mode === "crop"} disabled={busy} onClick={() => (model.mode.value = mode === "crop" ? "view" : "crop")}>
              {mode === "crop" ? kSettingsTexts.done : kSettingsTexts.crop}
            </button>
          )}
          {(pack || catalog) && (
            <button id="sticker-remove-collection" type="button" class="danger" disabled={busy} onClick={() => void model.removeCollection()}>
              {kSettingsTexts.removeCollection}
            </button>
          )}
        </div>
        <PackControls model={model} onAccess={() => (model.accessOpen.value = true)} />
        <StickerGrid model={model} session={session} />
        {(mine || ownPack) && (
          <section class="sticker-settings-section">
            <div class="sticker-settings-row">
              <input id="sticker-link" type="url" placeholder={kSettingsTexts.linkLabel} aria-label={kSettingsTexts.linkLabel} value={link} onInput={(e) => setLink((e.currentTarget as HTMLInputElement).value)} />
              <button
                id="sticker-add-link"
                type="button"
                disabled={busy || link.trim() === ""}
                onClick={() =>
                  void model.addLink(link).then((ok) => {
                    if (ok) setLink("");
                  })
                }
              >
                {kSettingsTexts.addLink}
              </button>
            </div>
            {model.uploadsOffered() && (
              <>
                <input
                  ref={files}
                  id="sticker-files"
                  type="file"
                  accept="image/*"
                  multiple
                  hidden
                  onChange={(e) => {
                    const input = e.currentTarget as HTMLInputElement;
                    model.upload([...(input.files ?? [])]);
                    input.value = "";
                  }}
                />
                <button id="sticker-upload" type="button" disabled={busy} onClick={() => files.current?.click()}>
                  {kSettingsTexts.upload}
                </button>
              </>
            )}
          </section>
        )}
        {model.packsOffered() && (
          <>
            <section class="sticker-settings-section">
              <div class="sticker-settings-row">
                <input id="sticker-pack-title" type="text" maxLength={64} placeholder={kSettingsTexts.newPack} aria-label={kSettingsTexts.newPack} value={title} onInput={(e) => setTitle((e.currentTarget as HTMLInputElement).value)} />
                <button
                  id="sticker-create-pack"
                  type="button"
                  disabled={busy}
                  onClick={() =>
                    void model.createPack(title).then((ok) => {
                      if (ok) setTitle("");
                    })
                  }
                >
                  {kSettingsTexts.createPack}
                </button>
              </div>
            </section>
            <section class="sticker-settings-section">
              <h3>{kSettingsTexts.friendPacks}</h3>
              {friendPacks.length === 0 ? (
                <p class="hint">{kSettingsTexts.noFriendPacks}</p>
              ) : (
                <div class="sticker-settings-row">
                  <select id="sticker-friend-pack" value={chosenFriendPack} onChange={(e) => setFriendPack((e.currentTarget as HTMLSelectElement).value)}>
                    {friendPacks.map((p) => (
                      <option key={p.id} value={p.id}>
                        {friendPackLabel(p.title, p.author)}
                      </option>
                    ))}
                  </select>
                  <button id="sticker-import-pack" type="button" disabled={busy || chosenFriendPack === ""} onClick={() => void model.importPack(chosenFriendPack)}>
                    {kSettingsTexts.importPack}
                  </button>
                </div>
              )}
            </section>
          </>
        )}
        {origin !== "" && (
          <section id="sticker-catalog" class="sticker-settings-section">
            <h3>{kSettingsTexts.catalog}</h3>
            {kCatalogPacks.map((p) => (
              <div key={p.id} class="sticker-settings-row sticker-catalog-pack" data-pack={p.id}>
                <img class="sticker-catalog-thumb" src={mediaRelayUrl(session, catalogThumb(origin, p.files[0]!))} alt="" />
                <span>{p.title}</span>
                {model.library.value.packs[p.id] ? (
                  <span class="hint">{kSettingsTexts.catalogAdded}</span>
                ) : (
                  <button type="button" class="sticker-catalog-import" disabled={busy} onClick={() => void model.importCatalog(p.id)}>
                    {kSettingsTexts.importPack}
                  </button>
                )}
              </div>
            ))}
          </section>
        )}
        <p id="sticker-settings-status" class="hint" role="status">
          {model.status.value}
        </p>
        {model.error.value !== "" && !model.cropping.value && !model.accessOpen.value && (
          <p id="sticker-settings-error" class="sticker-settings-error" role="alert">
            {model.error.value}
          </p>
        )}
      </Modal>
      {model.cropping.value && <CropDialog page={page} />}
      {model.accessOpen.value && <AccessDialog page={page} />}
    </>
  );
}
