// The settings dialog's tabs in their order, with the heading each shows.

export type SettingsTabId = "voice" | "devices" | "files" | "app" | "privacy" | "security" | "steam" | "profile";

export interface TabInfo {
  id: SettingsTabId;
  label: string;
  heading: string;
}

export const kSettingsTabs: readonly TabInfo[] = [
  { id: "voice", label: "Голос", heading: "Голос и фильтры" },
  { id: "devices", label: "Устройства", heading: "Устройства" },
  { id: "files", label: "Файлы", heading: "Файлы" },
  { id: "app", label: "Приложение", heading: "Приложение" },
  { id: "privacy", label: "Конфиденциальность", heading: "Конфиденциальность" },
  { id: "security", label: "Безопасность", heading: "Безопасность" },
  { id: "steam", label: "Steam", heading: "Steam" },
  { id: "profile", label: "Профиль", heading: "Профиль" },
];

// The tab an arrow or Home/End key moves to among the `visible` ones; null for other keys.
// `wide`: the tabs stand in a column (up/down), else in a row (left/right).
export function tabKeyTarget(key: string, current: SettingsTabId, visible: readonly SettingsTabId[], wide: boolean): SettingsTabId | null {
  const i = Math.max(0, visible.indexOf(current));
  const next = wide ? "ArrowDown" : "ArrowRight";
  const prev = wide ? "ArrowUp" : "ArrowLeft";
  if (visible.length === 0) return null;
  if (key === "Home") return visible[0]!;
  if (key === "End") return visible[visible.length - 1]!;
  if (key === next) return visible[(i + 1) % visible.length]!;
  if (key === prev) return visible[(i - 1 + visible.length) % visible.length]!;
  return null;
}

// Narrower than this the tabs stand in a row.
export const kNarrowDialogPx = 746;
