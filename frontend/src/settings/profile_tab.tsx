// The tab "Профиль": the nickname, the avatar, the own id and the description in Markdown.

import { useState } from "preact/hooks";
import { OwnId } from "../accounts/own_id";
import { Modal } from "../views/dialog";
import { aboutCounter, aboutTooLong, kAboutEmptyPreview, kAboutNothingSaved, kAboutTooLong, renderAbout } from "./about";
import { AvatarEditor } from "./avatar_editor";
import { Nested } from "./nested";
import type { SettingsViewHost } from "./view_host";

function About({ page }: { page: SettingsViewHost }) {
  const model = page.settings;
  const draft = model.draft.value!;
  const [editing, setEditing] = useState(false);
  const saved = page.state.about.value;
  const text = draft.about;
  const openLink = (e: MouseEvent) => {
    const link = (e.target as HTMLElement).closest("a");
    if (!link) return;
    e.preventDefault();
    page.openExternal(link.getAttribute("href") ?? "");
  };
  return (
    <section class="settings-group" id="about">
      <h3>О себе</h3>
      {editing ? (
        <>
          <textarea id="about-input" value={text} onInput={(e) => model.update((d) => (d.about = (e.currentTarget as HTMLTextAreaElement).value))} />
          <span id="about-counter">{aboutCounter(text)}</span>
          {aboutTooLong(text) && <p class="error">{kAboutTooLong}</p>}
          <div id="about-preview" class="about-text" onClick={openLink} dangerouslySetInnerHTML={text === "" ? undefined : { __html: renderAbout(text) }}>
            {text === "" ? kAboutEmptyPreview : undefined}
          </div>
        </>
      ) : saved === "" && text === "" ? (
        <p id="about-preview">{kAboutNothingSaved}</p>
      ) : (
        <div id="about-preview" class="about-text" onClick={openLink} dangerouslySetInnerHTML={{ __html: renderAbout(text) }} />
      )}
      <button
        type="button"
        id="about-edit"
        onClick={() => {
          if (editing) model.update((d) => (d.about = saved));
          setEditing(!editing);
        }}
      >
        {editing ? "Отменить правку" : "Редактировать"}
      </button>
    </section>
  );
}

export const kIdRotated = "ID обновлён";

// A new public id, after a confirmation that cannot be cancelled while it is saved.
function RotateId({ page }: { page: SettingsViewHost }) {
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");
  if (page.state.friendId.value === "") return null;
  const rotate = async () => {
    setBusy(true);
    try {
      await page.settings.rotateFriendId();
      setStatus(kIdRotated);
      setAsking(false);
    } catch (err) {
      page.dialogError.value = String(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="settings-row">
      <button type="button" id="rotate-id" onClick={() => (setStatus(""), setAsking(true))}>
        Сменить ID
      </button>
      <span id="rotate-id-status" role="status">
        {status}
      </span>
      {asking && (
        <Nested>
        <Modal page={page} id="rotate-id-dialog" title="Сменить ID?" escape={!busy} closable={!busy} onClose={() => !busy && setAsking(false)}>
          <p>Старый ID перестанет работать: друзьям понадобится новый.</p>
          <button type="button" class="danger" id="rotate-id-confirm" disabled={busy} onClick={() => void rotate()}>
            Сменить
          </button>
          <button type="button" class="close" disabled={busy}>
            Отмена
          </button>
        </Modal>
        </Nested>
      )}
    </div>
  );
}

export function ProfileTab({ page }: { page: SettingsViewHost }) {
  const model = page.settings;
  const draft = model.draft.value;
  const [cropping, setCropping] = useState(false);
  if (!draft) return null;
  return (
    <div class="settings-profile">
      <section class="settings-group" id="avatar">
        <h3>Аватарка</h3>
        {draft.avatar !== "" && <img id="avatar-chosen" alt="Новая аватарка" src={`data:image/jpeg;base64,${draft.avatar}`} width={64} height={64} />}
        {cropping ? (
          <AvatarEditor
            onDone={(text) => {
              model.update((d) => (d.avatar = text));
              setCropping(false);
            }}
            onCancel={() => setCropping(false)}
          />
        ) : (
          <button type="button" id="avatar-change" onClick={() => setCropping(true)}>
            Выбрать изображение
          </button>
        )}
      </section>
      <label class="settings-row">
        <span>Имя</span>
        <input id="pref-name" value={draft.prefs.name} maxLength={64} onInput={(e) => model.update((d) => (d.prefs.name = (e.currentTarget as HTMLInputElement).value))} />
      </label>
      <OwnId page={page} />
      <RotateId page={page} />
      <About page={page} />
    </div>
  );
}
