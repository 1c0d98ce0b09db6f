// The tab "Профиль": the nickname, the avatar, the own id and the description in Markdown.

import { useState } from "preact/hooks";
import { OwnId } from "../accounts/own_id";
import { Modal } from "../views/dialog";
import { aboutCounter, aboutTooLong, kAboutEmptyPreview, kAboutNeedsServer, kAboutNothingSaved, kAboutTooLong, renderAbout } from "./about";
import { insertLink, kBadAddress, toggleInline, toggleLines, validAddress, type Edit, type InlineMark, type LineMark } from "./about_marks";
import { AvatarEditor } from "./avatar_editor";
import { Nested } from "./nested";
import type { SettingsViewHost } from "./view_host";

const kToolbar: readonly [string, string, { inline: InlineMark } | { line: LineMark } | { link: boolean }][] = [
  ["Ж", "Жирный (Ctrl+B)", { inline: "**" }],
  ["К", "Курсив (Ctrl+I)", { inline: "*" }],
  ["З", "Зачёркнутый", { inline: "~~" }],
  ["H", "Заголовок", { line: "## " }],
  ["❝", "Цитата", { line: "> " }],
  ["•", "Список", { line: "- " }],
  ["1.", "Нумерованный список", { line: "1. " }],
  ["🔗", "Ссылка (Ctrl+K)", { link: false }],
  ["🖼", "Изображение", { link: true }],
];

// The link or picture question: an address that must be a web address, and its label.
function LinkDialog({ page, image, onDone, onCancel }: { page: SettingsViewHost; image: boolean; onDone: (label: string, address: string) => void; onCancel: () => void }) {
  const [label, setLabel] = useState("");
  const [address, setAddress] = useState("");
  const [error, setError] = useState("");
  return (
    <Nested>
      <Modal page={page} id="about-link-dialog" title={image ? "Изображение" : "Ссылка"} onClose={onCancel}>
        <label>
          Текст
          <input id="about-link-label" value={label} onInput={(e) => setLabel((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <label>
          Адрес
          <input id="about-link-address" value={address} onInput={(e) => setAddress((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <p class="error" role="alert">
          {error}
        </p>
        <button
          type="button"
          id="about-link-insert"
          class="primary"
          onClick={() => (validAddress(address) ? onDone(label, address) : setError(kBadAddress))}
        >
          Вставить
        </button>
        <button type="button" class="close">
          Отмена
        </button>
      </Modal>
    </Nested>
  );
}

function About({ page }: { page: SettingsViewHost }) {
  const model = page.settings;
  const draft = model.draft.value!;
  const [editing, setEditing] = useState(false);
  const [linking, setLinking] = useState<{ image: boolean; start: number; end: number } | null>(null);
  const saved = page.state.about.value;
  const text = draft.about;
  const openLink = (e: MouseEvent) => {
    const link = (e.target as HTMLElement).closest("a");
    if (!link) return;
    e.preventDefault();
    page.openExternal(link.getAttribute("href") ?? "");
  };
  const apply = (edit: Edit) => {
    model.update((d) => (d.about = edit.text));
    queueMicrotask(() => {
      const area = document.getElementById("about-input") as HTMLTextAreaElement | null;
      area?.focus();
      area?.setSelectionRange(edit.start, edit.end);
    });
  };
  const act = (action: (typeof kToolbar)[number][2]) => {
    const area = document.getElementById("about-input") as HTMLTextAreaElement | null;
    const start = area?.selectionStart ?? text.length;
    const end = area?.selectionEnd ?? text.length;
    if ("inline" in action) apply(toggleInline(text, start, end, action.inline));
    else if ("line" in action) apply(toggleLines(text, start, end, action.line));
    else setLinking({ image: action.link, start, end });
  };
  const onKey = (e: KeyboardEvent) => {
    if (!e.ctrlKey || e.altKey) return;
    // By the key's place, so that the shortcuts work in every keyboard layout.
    const action = e.code === "KeyB" ? kToolbar[0]![2] : e.code === "KeyI" ? kToolbar[1]![2] : e.code === "KeyK" ? kToolbar[7]![2] : null;
    if (!action) return;
    e.preventDefault();
    act(action);
  };
  // A server without descriptions takes no edits: there is nothing to save them to.
  if (!page.state.aboutOffered.value) {
    return (
      <section class="settings-group" id="about">
        <h3>О себе</h3>
        <p id="about-preview">{kAboutNeedsServer}</p>
      </section>
    );
  }
  return (
    <section class="settings-group" id="about">
      <h3>О себе</h3>
      {editing ? (
        <>
          <div class="about-toolbar" role="toolbar" aria-label="Оформление">
            {kToolbar.map(([label, title, action]) => (
              <button type="button" key={title} title={title} aria-label={title} onMouseDown={(e) => e.preventDefault()} onClick={() => act(action)}>
                {label}
              </button>
            ))}
          </div>
          <textarea id="about-input" value={text} onKeyDown={onKey} onInput={(e) => model.update((d) => (d.about = (e.currentTarget as HTMLTextAreaElement).value))} />
          {linking && (
            <LinkDialog
              page={page}
              image={linking.image}
              onCancel={() => setLinking(null)}
              onDone={(label, address) => {
                setLinking(null);
                apply(insertLink(text, linking.start, linking.end, label, address, linking.image));
              }}
            />
          )}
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
