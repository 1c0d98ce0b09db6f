// @vitest-environment jsdom
import { render } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import { SettingsDialog } from "../../../src/settings/dialog";
import { kBadName } from "../../../src/settings/model";
import { step } from "../page_step";
import { settingsHost, type Answer } from "./settings_host";
import { MemoryStore } from "./memory_store";

afterEach(() => {
  document.body.innerHTML = "";
  document.documentElement.classList.remove("streamer-mode");
});

const kState = {
  name: "Оля",
  friendId: "12345678",
  about: "Привет",
  rejectFriendRequests: false,
  friendRequestRetry: "immediate",
  hideLastSeen: false,
  hidePlatform: false,
  keepMessagesUnread: false,
};

const kAnswers: Answer = (method) => {
  if (method === "GetAutostart") return { enabled: false, inTray: false };
  if (method === "AccountTOTP") return { enabled: false };
  if (method === "AccountSessions")
    return [
      { id: "s1", device: "Ноутбук", ip: "10.0.0.1", lastUTC: "2027-01-02T10:20:30.123Z", current: true, canRevoke: false },
      { id: "s2", device: "Телефон", ip: "", lastUTC: "", current: false, canRevoke: true },
    ];
  return null;
};

async function openDialog(
  tab: Parameters<ReturnType<typeof settingsHost>["settings"]["open"]>[0],
  answer: Answer = kAnswers,
  stored: Record<string, unknown> = {},
  state: Record<string, unknown> = kState,
) {
  const t = settingsHost(answer, undefined, stored);
  t.live(state);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await step(() => render(<SettingsDialog page={t.host} />, root));
  await step(() => t.settings.open(tab));
  const $ = <E extends Element = HTMLElement>(s: string) => root.querySelector<E>(s);
  const text = (s: string) => $(s)?.textContent ?? null;
  const click = (s: string) => step(() => $<HTMLElement>(s)!.click());
  const check = (s: string, on: boolean) =>
    step(() => {
      const box = $<HTMLInputElement>(s)!;
      box.checked = on;
      box.dispatchEvent(new Event("change", { bubbles: true }));
    });
  const type = (s: string, value: string) =>
    step(() => {
      const input = $<HTMLInputElement>(s)!;
      input.value = value;
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  const save = () => step(() => $<HTMLFormElement>("form.settings")!.requestSubmit());
  const sent = (method: string) => t.calls.filter((c) => c.method === method);
  return { ...t, root, $, text, click, check, type, save, sent };
}

describe("the settings dialog", () => {
  it("shows the tabs in order with their headings and moves between them by keys", async () => {
    const d = await openDialog("app");
    const tabs = [...d.root.querySelectorAll("[role=tab]")].map((t) => t.id);
    expect(tabs).toEqual(["tab-files", "tab-app", "tab-privacy", "tab-security", "tab-profile"]);
    expect(d.text(".settings-heading")).toBe("Приложение");
    expect(d.$("#panel-app")).not.toBeNull();
    expect(document.activeElement?.id).toBe("tab-app");
    // without layout the dialog has no width, so the tabs count as a row
    await step(() => d.$("#tab-app")!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true })));
    expect(d.text(".settings-heading")).toBe("Конфиденциальность");
    await step(() => d.$("#tab-app")!.dispatchEvent(new KeyboardEvent("keydown", { key: "End", bubbles: true })));
    expect(d.text(".settings-heading")).toBe("Профиль");
    await step(() => d.$("#tab-profile")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Home", bubbles: true })));
    expect(d.text(".settings-heading")).toBe("Файлы");
  });

  it("sends nothing and stores nothing when nothing changed", async () => {
    const d = await openDialog("app");
    expect(d.$("#prefs-changed")).toBeNull();
    const writes = d.store.writes.length;
    const calls = d.calls.length;
    await d.save();
    expect(d.saves).toEqual([]);
    expect(d.commands).toEqual([]);
    expect(d.calls.length).toBe(calls);
    expect(d.store.writes.length).toBe(writes);
    expect(d.$("#prefs")).toBeNull();
  });
});

describe("tab Приложение", () => {
  it("applies autostart and the desktop choices to the backend and keeps the preferences", async () => {
    const d = await openDialog("app");
    expect(d.$<HTMLInputElement>("#pref-autostart")!.checked).toBe(false);
    await d.check("#pref-autostart", true);
    await d.check("#pref-start-hidden", true);
    await d.check("#pref-tray", true);
    expect(d.$("#prefs-changed")).not.toBeNull();
    await d.save();
    expect(d.sent("ConfigureDesktop").map((c) => c.args)).toEqual([[true, true]]);
    expect(d.sent("SetAutostart").map((c) => c.args)).toEqual([[true, true]]);
    expect(d.saves).toEqual([]);
    expect(d.store.get("mervik.preferences.u1")).toMatchObject({ minimizeToTray: true, autostart: { enabled: true, inTray: true } });
    expect(d.$("#prefs")).toBeNull();
  });

  it("keeps the appearance choices in the account's preferences only", async () => {
    const d = await openDialog("app");
    await d.check("#pref-sidebar-logo", false);
    await step(() => {
      const select = d.$<HTMLSelectElement>("#pref-voice-card-position")!;
      select.value = "participants";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await d.save();
    expect(d.store.get("mervik.preferences.u1")).toMatchObject({ showSidebarLogo: false, voiceCardPosition: "participants" });
    expect(d.sent("ConfigureDesktop")).toEqual([]);
    expect(d.sent("SetAutostart")).toEqual([]);
    expect(d.saves).toEqual([]);
  });

  it("opens the application tab when autostart fails", async () => {
    const d = await openDialog("app", (m, a) => (m === "SetAutostart" ? (() => { throw "Нет доступа к автозапуску"; })() : kAnswers(m, a)));
    await d.check("#pref-autostart", true);
    await d.click("#tab-profile");
    await d.save();
    expect(d.text(".settings-heading")).toBe("Приложение");
    expect(d.text("#prefs-error")).toBe("Нет доступа к автозапуску");
  });

  it.each([
    [["CheckForUpdate"], true],
    [[], false],
  ])("offers the update check only with the backend's method (%j)", async (methods, shown) => {
    const t = settingsHost(kAnswers, ["GetAutostart", "SetAutostart", ...methods]);
    t.live(kState);
    const root = document.createElement("div");
    document.body.appendChild(root);
    await step(() => render(<SettingsDialog page={t.host} />, root));
    await step(() => t.settings.open("app"));
    expect(root.querySelector("#check-updates") !== null).toBe(shown);
  });
});

describe("tab Конфиденциальность", () => {
  it("sends only the privacy values that changed", async () => {
    const d = await openDialog("privacy");
    await d.check("#pref-hide-last-seen", true);
    await d.check("#pref-keep-unread", true);
    await d.save();
    expect(d.saves).toEqual([
      { type: "setLastSeenPrivacy", enabled: true },
      { type: "setReadPrivacy", enabled: true },
    ]);
    expect(d.sent("ConfigureDesktop")).toEqual([]);
  });

  it("stops at a rejected step and keeps the dialog open with its error", async () => {
    const d = await openDialog("privacy");
    d.failProfile("setLastSeenPrivacy");
    await d.check("#pref-hide-last-seen", true);
    await d.check("#pref-hide-platform", true);
    await d.save();
    expect(d.saves.map((c) => c.type)).toEqual(["setLastSeenPrivacy"]);
    expect(d.text("#prefs-error")).toBe("setLastSeenPrivacy отклонено");
    expect(d.$("#prefs")).not.toBeNull();
  });

  it("streamer mode is shared at once and forces the strictest notification privacy", async () => {
    const d = await openDialog("privacy");
    await d.check("#pref-streamer-mode", true);
    expect(d.store.get("mervik.streamerMode")).toBe(true);
    expect(document.documentElement.classList.contains("streamer-mode")).toBe(true);
    const select = d.$<HTMLSelectElement>("#notification-privacy")!;
    expect(select.disabled).toBe(true);
    expect(select.value).toBe("hideSenderAndMessage");
    // another window turns it off
    await step(() => d.store.external("mervik.streamerMode", false));
    expect(document.documentElement.classList.contains("streamer-mode")).toBe(false);
    expect(d.$<HTMLSelectElement>("#notification-privacy")!.disabled).toBe(false);
    await step(() => d.store.external("mervik.notificationPrivacy", "hideMessage"));
    expect(d.$<HTMLSelectElement>("#notification-privacy")!.value).toBe("hideMessage");
  });
});

describe("tab Безопасность", () => {
  it("shows two-factor state, the sessions, ends another session and opens the PIN dialog", async () => {
    const d = await openDialog("security");
    expect(d.sent("reloadAccounts").length).toBe(1);
    expect(d.text("#two-factor-status")).toBe("Защита выключена");
    expect(d.text("#two-factor-toggle")).toBe("Настроить");
    const rows = [...d.root.querySelectorAll(".session-row")];
    expect(rows.map((r) => r.querySelector(".session-device")!.textContent)).toEqual(["Ноутбук · Эта сессия", "Телефон"]);
    expect(rows.map((r) => r.querySelector(".session-details")!.textContent)).toEqual(["10.0.0.1 · 2027-01-02 10:20:30 UTC", "Нет данных о подключении"]);
    expect(rows[0]!.querySelector(".session-revoke")).toBeNull();
    // cancelling the question leaves the settings open
    await step(() => rows[1]!.querySelector<HTMLButtonElement>(".session-revoke")!.click());
    await d.click("#revoke-session-dialog button.close:not(.icon-button)");
    expect(d.$("#revoke-session-dialog")).toBeNull();
    expect(d.$("#prefs")).not.toBeNull();
    expect(d.sent("RevokeSession")).toEqual([]);
    await step(() => rows[1]!.querySelector<HTMLButtonElement>(".session-revoke")!.click());
    await d.click("#revoke-session-dialog .danger");
    expect(d.sent("RevokeSession").map((c) => c.args)).toEqual([["u1", "s2"]]);
    await d.click("#pin-edit");
    expect(d.pins).toEqual(["edit"]);
    expect(d.$("#pin-disable")).toBeNull();
  });

  it("walks the two-factor steps", async () => {
    let enabled = false;
    const d = await openDialog("security", (m, a) => {
      if (m === "AccountTOTP") {
        const action = a[1];
        if (action === "setup") return { enabled: false, secret: "ABCD", qr: "", recoveryCodes: ["aaaa-bbbb-cccc-dddd"] };
        if (action === "enable") enabled = true;
        return { enabled };
      }
      return kAnswers(m, a);
    });
    await d.click("#two-factor-toggle");
    await d.type("#two-factor-input", "me@example.org");
    await d.click(".two-factor-next");
    await d.type("#two-factor-input", "12345678");
    await d.click(".two-factor-next");
    expect(d.text("#two-factor-secret")).toBe("ABCD");
    await d.type("#two-factor-input", "123456");
    await d.click(".two-factor-next");
    expect(d.sent("AccountTOTP").filter((c) => c.args[1] === "enable")).toEqual([]);
    await d.check("#two-factor-saved", true);
    await d.click(".two-factor-next");
    expect(d.sent("AccountTOTP").map((c) => c.args.slice(1))).toContainEqual(["enable", "123456"]);
    expect(d.text("#two-factor-status")).toBe("Защита включена");
  });
});

describe("tab Профиль", () => {
  it("says the server needs an update when its state has no description at all", async () => {
    const { about: _about, ...without } = kState;
    const d = await openDialog("profile", kAnswers, {}, without);
    expect(d.text("#about-preview")).toBe("Для описания профиля требуется обновление сервера.");
    expect(d.$("#about-edit")).toBeNull();
  });

  it("shows the own id, previews the description and saves it with the name", async () => {
    const d = await openDialog("profile");
    expect(d.text("#own-id .own-id-value")).toBe("12345678");
    expect(d.$("#about-preview")!.innerHTML).toContain("Привет");
    await d.click("#about-edit");
    await d.type("#about-input", "**жирно** <b>x</b> [сайт](https://e.org)");
    expect(d.$("#about-preview strong")!.textContent).toBe("жирно");
    expect(d.$("#about-preview b")).toBeNull();
    expect(d.text("#about-counter")).toBe("40 / 4000");
    await d.click("#about-preview a");
    expect(d.opened).toEqual(["https://e.org"]);
    await d.type("#pref-name", "Ольга");
    await d.save();
    expect(d.saves).toEqual([{ type: "setAbout", text: "**жирно** <b>x</b> [сайт](https://e.org)" }]);
    expect(d.commands).toEqual([{ type: "name", name: "Ольга" }]);
    expect(d.store.get("mervik.preferences.u1")).toMatchObject({ name: "Ольга" });
  });

  it("marks the selection by shortcut and inserts only web links", async () => {
    const d = await openDialog("profile");
    await d.click("#about-edit");
    await d.type("#about-input", "один два");
    await step(() => {
      const area = d.$<HTMLTextAreaElement>("#about-input")!;
      area.setSelectionRange(5, 8);
      area.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyB", key: "и", ctrlKey: true, bubbles: true }));
    });
    expect(d.$<HTMLTextAreaElement>("#about-input")!.value).toBe("один **два**");
    await step(() => {
      const area = d.$<HTMLTextAreaElement>("#about-input")!;
      area.setSelectionRange(0, 0);
      area.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyK", ctrlKey: true, bubbles: true }));
    });
    await d.type("#about-link-label", "мой*сайт");
    await d.type("#about-link-address", "ftp://e.org");
    await d.click("#about-link-insert");
    expect(d.text("#about-link-dialog .error")).toBe("Введите адрес, начинающийся с https:// или http://");
    await d.type("#about-link-address", "https://e.org");
    await d.click("#about-link-insert");
    expect(d.$("#about-link-dialog")).toBeNull();
    expect(d.$<HTMLTextAreaElement>("#about-input")!.value).toBe("[мой\\*сайт](https://e.org)один **два**");
    expect(d.$("#prefs")).not.toBeNull();
  });

  it("rotates the own id after a confirmation", async () => {
    const d = await openDialog("profile");
    await d.click("#rotate-id");
    await d.click("#rotate-id-confirm");
    expect(d.saves).toEqual([{ type: "rotateFriendId", friendId: "12345678" }]);
    expect(d.$("#rotate-id-dialog")).toBeNull();
    expect(d.text("#rotate-id-status")).toBe("ID обновлён");
    expect(d.$("#prefs")).not.toBeNull();
  });

  it.each(["", "  ", "a\u0007b"])("refuses the name %j on the profile tab", async (name) => {
    const d = await openDialog("profile");
    await d.type("#pref-name", name);
    await d.click("#tab-app");
    await d.save();
    expect(d.text(".settings-heading")).toBe("Профиль");
    expect(d.text("#prefs-error")).toBe(kBadName);
    expect(d.commands).toEqual([]);
  });
});

it("a memory store stand-in keeps JSON copies", () => {
  const s = new MemoryStore({ a: { b: 1 } });
  const v = s.get<{ b: number }>("a")!;
  v.b = 2;
  expect(s.get("a")).toEqual({ b: 1 });
});
