// The settings dialog ("prefs"): a tab list and the open tab's panel, with saving at the foot.
// Each tab is one entry of the table below; a tab is offered when its feature is.

import "../attachments/attachments.css";
import "./settings.css";
import type { ComponentType } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { Modal } from "../views/dialog";
import { FilesTab } from "../attachments/files_tab";
import { SteamTab } from "../steam/steam_tab";
import { AppTab } from "./app_tab";
import { kSave, kSaving } from "./model";
import { PrivacyTab } from "./privacy_tab";
import { ProfileTab } from "./profile_tab";
import { SecurityTab } from "./security_tab";
import { kNarrowDialogPx, kSettingsTabs, tabKeyTarget, type SettingsTabId } from "./tabs";
import type { SettingsViewHost } from "./view_host";
import { DevicesTab, VoiceTab } from "./voice_tab";

interface TabEntry {
  view: ComponentType<{ page: SettingsViewHost }>;
  // Absent: always offered.
  offered?: (page: SettingsViewHost) => boolean;
}

const kViews: Record<SettingsTabId, TabEntry> = {
  voice: { view: VoiceTab, offered: (page) => page.settings.voice !== null },
  devices: { view: DevicesTab, offered: (page) => page.settings.voice !== null },
  files: { view: FilesTab },
  app: { view: AppTab },
  privacy: { view: PrivacyTab },
  security: { view: SecurityTab },
  steam: {
    view: ({ page }) => (page.steam ? <SteamTab steam={page.steam} /> : null),
    offered: (page) => page.steam?.supported.value === true,
  },
  profile: { view: ProfileTab },
};

export function SettingsDialog({ page }: { page: SettingsViewHost }) {
  const model = page.settings;
  const open = page.attachments.settingsTab.value;
  const ref = useRef<HTMLDivElement>(null);
  const isOpen = open !== "";
  // Opening focuses the chosen tab (the frame would focus the first one).
  useEffect(() => {
    if (isOpen) document.getElementById(`tab-${page.attachments.settingsTab.peek()}`)?.focus();
  }, [isOpen]);
  if (!isOpen) return null;
  const tabs = kSettingsTabs.filter((t) => !kViews[t.id].offered || kViews[t.id].offered!(page));
  const tab = tabs.find((t) => t.id === open) ?? tabs[0]!;
  const View = kViews[tab.id].view;
  const saving = model.saving.value;
  const select = (id: SettingsTabId) => {
    model.select(id);
    queueMicrotask(() => document.getElementById(`tab-${id}`)?.focus());
  };
  const onKey = (e: KeyboardEvent) => {
    const wide = (ref.current?.clientWidth ?? kNarrowDialogPx) >= kNarrowDialogPx;
    const target = tabKeyTarget(e.key, tab.id, tabs.map((t) => t.id), wide);
    if (!target) return;
    e.preventDefault();
    select(target);
  };
  return (
    <Modal page={page} id="prefs" title="Настройки" escape={!saving} onClose={() => model.close() && page.attachments.closeSettings()}>
      <form
        class="settings"
        ref={ref as never}
        inert={saving}
        onSubmit={(e) => {
          e.preventDefault();
          void model.save().then((saved) => saved && page.attachments.closeSettings());
        }}
      >
        <nav class="settings-tabs" role="tablist" aria-label="Разделы настроек" onKeyDown={onKey}>
          {tabs.map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              id={`tab-${t.id}`}
              aria-controls={`panel-${t.id}`}
              aria-selected={t.id === tab.id}
              tabIndex={t.id === tab.id ? 0 : -1}
              class={t.id === tab.id ? "settings-tab current" : "settings-tab"}
              onClick={() => select(t.id)}
            >
              {t.label}
            </button>
          ))}
        </nav>
        <section class="settings-panel" role="tabpanel" id={`panel-${tab.id}`} aria-labelledby={`tab-${tab.id}`}>
          <h2 class="settings-heading">{tab.heading}</h2>
          <View page={page} />
        </section>
        <footer class="settings-foot">
          {model.changed.value && (
            <span id="prefs-changed" class="prefs-changed">
              Есть несохранённые изменения
            </span>
          )}
          <p id="prefs-error" class="error" role="alert">
            {model.error.value}
          </p>
          <button type="submit" id="prefs-save" class="primary" disabled={saving}>
            {saving ? kSaving : kSave}
          </button>
        </footer>
      </form>
    </Modal>
  );
}
