// The tab "Приложение": starting with the system, notifications and their privacy, the tray,
// the update check.

import type { NotificationPrivacy } from "../desktop/notify_rules";
import type { EmojiPickerHeight, Preferences, VoiceCardPosition } from "./preferences";
import type { SettingsViewHost } from "./view_host";

export const kPrivacyChoices: readonly [NotificationPrivacy, string][] = [
  ["show", "Показывать отправителя и текст"],
  ["hideMessage", "Скрывать текст"],
  ["hideSenderAndMessage", "Скрывать отправителя и текст"],
];

export function NotificationPrivacySelect({ page }: { page: SettingsViewHost }) {
  const model = page.settings;
  const streamer = model.streamerOn.value;
  return (
    <label class="settings-row">
      <span>Содержимое уведомлений</span>
      <select
        id="notification-privacy"
        disabled={streamer}
        value={streamer ? "hideSenderAndMessage" : model.notificationPrivacy.value}
        onChange={(e) => model.setNotificationPrivacy((e.currentTarget as HTMLSelectElement).value as NotificationPrivacy)}
      >
        {kPrivacyChoices.map(([value, label]) => (
          <option key={value} value={value}>
            {label}
          </option>
        ))}
      </select>
    </label>
  );
}

type FlagKey = "showSidebarLogo" | "showChannelAvatars" | "compactVoiceCard";

const kAppearanceFlags: readonly [FlagKey, string, string][] = [
  ["showSidebarLogo", "pref-sidebar-logo", "Показывать логотип в боковой панели"],
  ["showChannelAvatars", "pref-channel-avatars", "Показывать картинки каналов"],
  ["compactVoiceCard", "pref-compact-voice-card", "Компактная карточка эфира"],
];

const kPositions: readonly [VoiceCardPosition, string][] = [
  ["with-direct-chats", "Рядом с личными чатами"],
  ["follow-chat", "Рядом с открытым чатом"],
  ["participants", "Над участниками"],
];

const kPickerHeights: readonly [EmojiPickerHeight, string][] = [
  ["medium", "Обычная"],
  ["large", "Большая"],
];

function Appearance({ page, prefs }: { page: SettingsViewHost; prefs: Preferences }) {
  const model = page.settings;
  return (
    <section class="settings-group" id="appearance">
      <h3>Внешний вид</h3>
      {kAppearanceFlags.map(([key, id, label]) => (
        <label class="settings-row" key={key}>
          <input type="checkbox" id={id} checked={prefs[key]} onChange={(e) => model.update((d) => (d.prefs[key] = (e.currentTarget as HTMLInputElement).checked))} />
          <span>{label}</span>
        </label>
      ))}
      <label class="settings-row">
        <span>Карточка эфира</span>
        <select
          id="pref-voice-card-position"
          value={prefs.voiceCardPosition}
          onChange={(e) => model.update((d) => (d.prefs.voiceCardPosition = (e.currentTarget as HTMLSelectElement).value as VoiceCardPosition))}
        >
          {kPositions.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <label class="settings-row">
        <span>Высота панели эмодзи</span>
        <select
          id="pref-emoji-height"
          value={prefs.emojiPickerHeight}
          onChange={(e) => model.update((d) => (d.prefs.emojiPickerHeight = (e.currentTarget as HTMLSelectElement).value as EmojiPickerHeight))}
        >
          {kPickerHeights.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </label>
    </section>
  );
}

export function AppTab({ page }: { page: SettingsViewHost }) {
  const model = page.settings;
  const draft = model.draft.value;
  if (!draft) return null;
  const start = draft.autostart ?? { enabled: false, inTray: false };
  const check = page.can("updateCheck") ? page.updateCheck : null;
  return (
    <div class="settings-app">
      <Appearance page={page} prefs={draft.prefs} />
      {page.can("autostart") && (
        <>
          <label class="settings-row">
            <input
              type="checkbox"
              id="pref-autostart"
              checked={start.enabled}
              onChange={(e) => model.update((d) => (d.autostart = { ...start, enabled: (e.currentTarget as HTMLInputElement).checked }))}
            />
            <span>Запускать вместе с системой</span>
          </label>
          <label class="settings-row">
            <input
              type="checkbox"
              id="pref-start-hidden"
              checked={start.inTray}
              disabled={!start.enabled}
              onChange={(e) => model.update((d) => (d.autostart = { ...start, inTray: (e.currentTarget as HTMLInputElement).checked }))}
            />
            <span>Запускать свёрнутым</span>
          </label>
        </>
      )}
      <label class="settings-row">
        <input
          type="checkbox"
          id="pref-notifications"
          checked={draft.prefs.notifications}
          onChange={(e) => model.update((d) => (d.prefs.notifications = (e.currentTarget as HTMLInputElement).checked))}
        />
        <span>Уведомления на рабочем столе</span>
      </label>
      <NotificationPrivacySelect page={page} />
      <label class="settings-row">
        <input
          type="checkbox"
          id="pref-tray"
          checked={draft.prefs.minimizeToTray}
          onChange={(e) => model.update((d) => (d.prefs.minimizeToTray = (e.currentTarget as HTMLInputElement).checked))}
        />
        <span>Сворачивать в трей при закрытии</span>
      </label>
      {check && (
        <div class="settings-row">
          <button type="button" id="check-updates" disabled={check.checking.value} onClick={() => void check.checkManually()}>
            Проверить обновления
          </button>
          <span id="check-updates-status" role="status">
            {check.manual.value}
          </span>
        </div>
      )}
    </div>
  );
}
