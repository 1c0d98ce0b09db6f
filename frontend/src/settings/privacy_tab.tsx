// The tab "Конфиденциальность": the server's privacy values (the draft, sent on saving), and the
// choices every window shares at once: streamer mode and the notification privacy.

import type { FriendRequestRetry } from "../protocol/commands";
import type { PrivacyValues } from "./save_plan";
import { NotificationPrivacySelect } from "./app_tab";
import type { SettingsViewHost } from "./view_host";

const kSwitches: readonly [keyof Omit<PrivacyValues, "friendRequestRetry">, string, string][] = [
  ["rejectFriendRequests", "pref-reject-requests", "Не принимать заявки в друзья"],
  ["hideLastSeen", "pref-hide-last-seen", "Скрывать время последнего входа"],
  ["hidePlatform", "pref-hide-platform", "Скрывать платформу"],
  ["keepMessagesUnread", "pref-keep-unread", "Не отправлять отметки о прочтении"],
];

const kRetries: readonly [FriendRequestRetry, string][] = [
  ["immediate", "Сразу"],
  ["nextDay", "Через день"],
  ["nextMonth", "Через месяц"],
  ["never", "Никогда"],
];

export function PrivacyTab({ page }: { page: SettingsViewHost }) {
  const model = page.settings;
  const draft = model.draft.value;
  if (!draft) return null;
  const p = draft.privacy;
  return (
    <div class="settings-privacy">
      {kSwitches.map(([key, id, label]) =>
        p[key] === null ? null : (
          <label class="settings-row" key={key}>
            <input
              type="checkbox"
              id={id}
              checked={p[key] === true}
              onChange={(e) => model.update((d) => (d.privacy[key] = (e.currentTarget as HTMLInputElement).checked))}
            />
            <span>{label}</span>
          </label>
        ),
      )}
      {p.rejectFriendRequests === true && p.friendRequestRetry !== null && (
        <label class="settings-row">
          <span>Повторная заявка</span>
          <select
            id="pref-request-retry"
            value={p.friendRequestRetry}
            onChange={(e) => model.update((d) => (d.privacy.friendRequestRetry = (e.currentTarget as HTMLSelectElement).value as FriendRequestRetry))}
          >
            {kRetries.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
      )}
      <label class="settings-row">
        <input
          type="checkbox"
          id="pref-streamer-mode"
          checked={model.streamerOn.value}
          onChange={(e) => model.setStreamerMode((e.currentTarget as HTMLInputElement).checked)}
        />
        <span>Режим стримера</span>
      </label>
      <NotificationPrivacySelect page={page} />
    </div>
  );
}
