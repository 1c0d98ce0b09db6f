// The settings dialog: a row of tabs and the open tab's contents. Each tab is one entry of the
// table below; a tab is offered when its feature is.

import "./attachments.css";
import type { ComponentType } from "preact";
import { Modal } from "../views/dialog";
import { FilesTab } from "./files_tab";
import { SteamTab } from "../steam/steam_tab";
import type { AttachmentViewHost } from "./view_host";

export type SettingsTab = "files" | "steam";

interface TabEntry {
  id: SettingsTab;
  label: string;
  view: ComponentType<{ page: AttachmentViewHost }>;
  // Absent: always offered.
  offered?: (page: AttachmentViewHost) => boolean;
}

const kTabs: readonly TabEntry[] = [
  { id: "files", label: "Файлы", view: FilesTab },
  {
    id: "steam",
    label: "Steam",
    view: ({ page }) => (page.steam ? <SteamTab steam={page.steam} /> : null),
    offered: (page) => page.steam?.supported.value === true,
  },
];

export function SettingsDialog({ page }: { page: AttachmentViewHost }) {
  const model = page.attachments;
  const open = model.settingsTab.value;
  if (open === "") return null;
  const tabs = kTabs.filter((t) => !t.offered || t.offered(page));
  const tab = tabs.find((t) => t.id === open) ?? tabs[0]!;
  const View = tab.view;
  return (
    <Modal page={page} id="settings" title="Настройки" onClose={() => model.closeSettings()}>
      <div class="settings">
        <nav class="settings-tabs" role="tablist" aria-label="Разделы настроек">
          {tabs.map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              id={`settings-tab-${t.id}`}
              aria-selected={t.id === tab.id}
              class={t.id === tab.id ? "settings-tab current" : "settings-tab"}
              onClick={() => (model.settingsTab.value = t.id)}
            >
              {t.label}
            </button>
          ))}
        </nav>
        <section class="settings-panel" role="tabpanel" aria-labelledby={`settings-tab-${tab.id}`}>
          <View page={page} />
        </section>
      </div>
    </Modal>
  );
}
