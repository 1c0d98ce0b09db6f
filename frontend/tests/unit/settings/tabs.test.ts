import { describe, expect, it } from "vitest";
import { kSettingsTabs, tabKeyTarget, type SettingsTabId } from "../../../src/settings/tabs";

describe("settings tabs", () => {
  it("keep their order and headings", () => {
    expect(kSettingsTabs.map((t) => [t.id, t.heading])).toEqual([
      ["voice", "Голос и фильтры"],
      ["devices", "Устройства"],
      ["files", "Файлы"],
      ["app", "Приложение"],
      ["privacy", "Конфиденциальность"],
      ["security", "Безопасность"],
      ["steam", "Steam"],
      ["profile", "Профиль"],
    ]);
  });

  const visible: SettingsTabId[] = ["files", "app", "privacy", "profile"];
  it.each<[string, SettingsTabId, boolean, SettingsTabId | null]>([
    ["ArrowDown", "app", true, "privacy"],
    ["ArrowUp", "app", true, "files"],
    ["ArrowRight", "app", true, null],
    ["ArrowRight", "app", false, "privacy"],
    ["ArrowLeft", "files", false, "profile"],
    ["ArrowDown", "profile", true, "files"],
    ["ArrowDown", "app", false, null],
    ["Home", "privacy", true, "files"],
    ["End", "files", false, "profile"],
    ["Enter", "files", true, null],
    // a hidden tab is not counted: steam is not visible, from privacy the next is profile
    ["ArrowRight", "privacy", false, "profile"],
  ])("%s from %s (wide %s) goes to %s", (key, from, wide, to) => {
    expect(tabKeyTarget(key, from, visible, wide)).toBe(to);
  });
});
