// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../../../src/app";
import { Page } from "../../../src/page";
import { FakeBackend, settle } from "../fake_backend";
import { step } from "../page_step";

type Handler = (method: string, args: unknown[]) => unknown;
const kMethods = ["Connect", "Accounts", "SwitchAccount", "EmailLogin", "CancelLogin", "Logout", "SetAccountPIN", "LocalHistory", "Send"];

async function startPage(handler: Handler, methods = kMethods) {
  const backend = new FakeBackend(handler, methods);
  const root = document.createElement("div");
  document.body.appendChild(root);
  const page = new Page();
  await act(async () => {
    render(<App page={page} />, root);
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
  });
  return { page, root, backend };
}


function input(el: Element | null, value: string) {
  const i = el as HTMLInputElement;
  i.value = value;
  i.dispatchEvent(new Event("input", { bubbles: true }));
}

function click(root: Element, selector: string) {
  const el = root.querySelector<HTMLElement>(selector);
  if (!el) throw new Error(`no ${selector}`);
  el.click();
}

function buttonByText(root: Element, text: string): HTMLButtonElement {
  const b = [...root.querySelectorAll("button")].find((x) => x.textContent?.trim() === text);
  if (!b) throw new Error(`no button ${text}`);
  return b;
}

function lastAttempt(backend: FakeBackend): string {
  return backend.calls("Connect").at(-1)![0] as string;
}

const state = (extra: Record<string, unknown> = {}) => ({
  type: "state",
  subject: "u1",
  name: "Проверка",
  friendId: "12345678",
  room: "",
  directChats: [],
  ...extra,
});

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  vi.useRealTimers();
  document.body.innerHTML = "";
  document.body.className = "";
});

describe("the account start", () => {
  it.each([
    { name: "no accounts", accounts: [], connects: 0, pin: false },
    { name: "no active account", accounts: [{ id: "a", name: "A" }], connects: 0, pin: false },
    { name: "an expired active account", accounts: [{ id: "a", name: "A", active: true, expired: true }], connects: 0, pin: false },
    { name: "a locked active account", accounts: [{ id: "a", name: "A", active: true, locked: true, protected: true }], connects: 0, pin: true },
    { name: "an active account", accounts: [{ id: "a", name: "A", active: true }], connects: 1, pin: false },
  ])("with $name", async ({ accounts, connects, pin }) => {
    const { page, root, backend } = await startPage((m) => (m === "Accounts" ? accounts : m === "LocalHistory" ? (() => { throw "нет"; })() : null));
    pages.push(page);
    expect(backend.calls("Connect")).toHaveLength(connects);
    expect(root.querySelector("#auth-panel")).not.toBeNull();
    expect(root.querySelector("#pin-dialog #pin-dialog-title")?.textContent ?? null).toBe(pin ? "Введите PIN-код" : null);
  });

  it("shows the attempt on the panel, then the friends view with the state's lists", async () => {
    const { page, root, backend } = await startPage((m) => {
      if (m === "Accounts") return [{ id: "u1", name: "Проверка", active: true }];
      if (m === "LocalHistory") throw "нет истории";
      return null;
    });
    pages.push(page);
    expect(root.querySelector("#login-status")?.textContent).toBe("Подключаемся к Mervik…");
    expect(root.querySelector("#saved-accounts")).toBeNull();
    expect(root.querySelector<HTMLButtonElement>("#cancel-login")?.hidden).toBe(false);
    const friends = [
      { id: "f1", friendId: "11111111", name: "Алиса", online: true },
      { id: "f2", friendId: "22222222", name: "Борис", online: true, away: true },
      { id: "f3", friendId: "33333333", name: "Вера" },
    ];
    const rooms = [
      { id: "c1", name: "Mervik Demo", rooms: [{ id: "r1", name: "Новости", unread: 100 }, { id: "r2", name: "Закрытая", canEnter: false }] },
    ];
    await step(() => backend.emit("mervik", lastAttempt(backend), state({ friends, rooms, requests: [{ id: "q1", friendId: "44444444", name: "Глеб" }] })));
    expect(root.querySelector("#auth-panel")).toBeNull();
    expect(document.body.classList.contains("signed-out")).toBe(false);
    expect(root.querySelector("#network-state")?.textContent).toBe("В сети");
    expect(["online", "away", "offline"].map((g) => root.querySelector(`#${g}-count`)?.textContent)).toEqual(["1", "1", "1"]);
    expect(root.querySelector("#online-friends .friend-name")?.textContent).toBe("Алиса");
    expect(root.querySelector("#request-section h2")?.textContent).toBe("Заявка в друзья");
    expect(root.querySelector("#home-button .unread-badge")?.textContent).toBe("1");
    expect(root.querySelector("#rooms .channel-name")?.textContent).toBe("Mervik Demo");
    expect(root.querySelector("#room-search")).toBeNull();
    // Rooms are collapsed until expanded; the choice is stored for the account.
    expect(root.querySelector("#rooms .channel-rooms")).toBeNull();
    await step(() => click(root, "#rooms .rooms-toggle"));
    const names = [...root.querySelectorAll("#rooms .room-name")].map((e) => e.textContent);
    expect(names).toEqual(["Новости", "Закрытая · Вход закрыт"]);
    expect(root.querySelector<HTMLButtonElement>('#rooms .room[data-id="r2"]')?.disabled).toBe(true);
    expect(root.querySelector('#rooms .room[data-id="r1"] .unread-badge')?.textContent).toBe("99+");
    expect(page.storage?.get("mervik.expandedChannels.u1")).toEqual(["c1"]);
    // Accepting a request sends the command of this attempt.
    await step(() => buttonByText(root.querySelector("#request-section")!, "Принять").click());
    const sent = backend.calls("Send").map(([id, text]) => [id, JSON.parse(text as string)]);
    expect(sent).toEqual([[lastAttempt(backend), { type: "acceptFriend", to: "q1" }]]);
  });

  it("shows the search above six entries and filters", async () => {
    const { page, root, backend } = await startPage((m) => (m === "Accounts" ? [{ id: "u1", name: "П", active: true }] : null));
    pages.push(page);
    const rooms = [
      { id: "c1", name: "Альфа", rooms: [{ id: "r1", name: "Игры" }, { id: "r2", name: "Новости" }] },
      { id: "c2", name: "Бета", rooms: [{ id: "r3", name: "Кино" }] },
      { id: "c3", name: "Гамма", rooms: [{ id: "r4", name: "Игротека" }] },
    ];
    await step(() => backend.emit("mervik", lastAttempt(backend), state({ rooms })));
    expect(root.querySelector("#room-search")).not.toBeNull();
    await step(() => input(root.querySelector("#room-search"), "игр"));
    expect([...root.querySelectorAll("#rooms .room-name")].map((e) => e.textContent)).toEqual(["Игры", "Игротека"]);
    await step(() => input(root.querySelector("#room-search"), "zzz"));
    expect(root.querySelector(".channel-list .empty-text")?.textContent).toBe("Каналы и комнаты не найдены");
  });

  it.each([
    { refusal: "Требуется PIN-код", status: "Для входа в аккаунт введите PIN-код.", pin: true },
    { refusal: "Требуется повторный вход в Mervik", status: "Войдите заново, чтобы продолжить.", pin: false },
  ])("returns to the panel when Connect answers $refusal", async ({ refusal, status, pin }) => {
    let locked = false;
    const { page, root } = await startPage((m) => {
      if (m === "Accounts") return [{ id: "u1", name: "П", active: true, locked, protected: true }];
      if (m === "Connect") {
        locked = true;
        throw refusal;
      }
      return null;
    });
    pages.push(page);
    await step();
    expect(root.querySelector("#login-status")?.textContent).toBe(status);
    expect(root.querySelector("#pin-dialog") !== null).toBe(pin);
  });
});

describe("saved accounts", () => {
  it("marks accounts in other windows and offers new windows", async () => {
    const { page, root, backend } = await startPage(
      (m) =>
        m === "Accounts"
          ? [
              { id: "a", name: "Алиса", inUse: true },
              { id: "b", name: "" },
            ]
          : null,
      [...kMethods, "OpenAccountWindow"],
    );
    pages.push(page);
    const rows = [...root.querySelectorAll("#saved-accounts li")];
    expect(rows.map((r) => r.querySelector(".account-name")?.textContent)).toEqual(["Алиса", "Мой аккаунт"]);
    expect(rows[0]!.querySelector(".account-status")?.textContent).toBe("В другом окне");
    expect(rows[0]!.querySelector<HTMLButtonElement>(".account-choose")?.disabled).toBe(true);
    expect(rows[0]!.querySelector(".account-window")).toBeNull();
    expect(rows[1]!.querySelector(".account-window")?.textContent).toBe("Открыть в новом окне");
    await step(() => click(rows[1]!, ".account-window"));
    expect(backend.calls("OpenAccountWindow")).toEqual([["b"]]);
    await step(() => click(rows[1]!, ".account-choose"));
    expect(backend.calls("SwitchAccount")).toEqual([["b", ""]]);
    expect(backend.calls("Connect")).toHaveLength(1);
  });

  it("unlocks a protected account with its PIN and keeps errors in the dialog", async () => {
    const { page, root, backend } = await startPage((m, args) => {
      if (m === "Accounts") return [{ id: "p", name: "Защищённый", protected: true }];
      if (m === "SwitchAccount" && args[1] !== "246810") throw "Неверный PIN-код";
      return null;
    });
    pages.push(page);
    await step(() => click(root, '#saved-accounts li[data-id="p"] .account-choose'));
    const dialog = root.querySelector("#pin-dialog")!;
    expect(dialog.querySelector("#pin-dialog-title")?.textContent).toBe("Введите PIN-код");
    expect(dialog.querySelector("#pin-new")).toBeNull();
    await step(() => input(dialog.querySelector("#pin-current"), "123"));
    await step(() => click(dialog, "#pin-submit"));
    expect(dialog.querySelector(".dialog-error")?.textContent).toBe("PIN-код должен содержать от 6 до 12 цифр");
    expect(backend.calls("SwitchAccount")).toEqual([]);
    await step(() => input(dialog.querySelector("#pin-current"), "111111"));
    await step(() => click(dialog, "#pin-submit"));
    expect(dialog.querySelector(".dialog-error")?.textContent).toBe("Неверный PIN-код");
    await step(() => input(dialog.querySelector("#pin-current"), "246810"));
    await step(() => click(dialog, "#pin-submit"));
    expect(root.querySelector("#pin-dialog")).toBeNull();
    expect(backend.calls("SwitchAccount").at(-1)).toEqual(["p", "246810"]);
    expect(backend.calls("Connect")).toHaveLength(1);
  });

  it("cancels a sign-in in progress", async () => {
    const { page, root, backend } = await startPage((m) => (m === "Accounts" ? [{ id: "u1", name: "П", active: true }] : null));
    pages.push(page);
    await step(() => click(root, "#cancel-login"));
    expect(backend.calls("SwitchAccount")).toEqual([["", ""]]);
    expect(root.querySelector<HTMLButtonElement>("#cancel-login")?.hidden).toBe(true);
    expect(page.session?.id).toBe("");
    // Events of the cancelled attempt no longer arrive.
    await step(() => backend.emit("mervik", lastAttempt(backend), state()));
    expect(root.querySelector("#auth-panel")).not.toBeNull();
  });

  it("signs out through the logout dialog: the account leaves the saved list and the panel shows", async () => {
    let signedOut = false;
    const { page, root, backend } = await startPage((m) => {
      // Signing out removes the account from the saved ones, even when the website call failed.
      if (m === "Accounts") return signedOut ? [{ id: "u2", name: "Другой" }] : [{ id: "u1", name: "П", active: true }, { id: "u2", name: "Другой" }];
      if (m === "Logout") {
        signedOut = true;
        throw "Сервер не ответил";
      }
      return null;
    });
    pages.push(page);
    await step(() => backend.emit("mervik", lastAttempt(backend), state()));
    await step(() => click(root, "#self-profile"));
    await step(() => buttonByText(root.querySelector("#account-switcher")!, "Выйти из аккаунта").click());
    // What the dialog promises is what happens below: no word of the account staying saved.
    const description = root.querySelector("#logout-dialog .dialog-description")?.textContent ?? "";
    expect(description).toContain("будет удалён из списка сохранённых");
    expect(description).not.toContain("останется");
    await step(() => click(root, "#logout-confirm"));
    expect(backend.calls("Logout")).toHaveLength(1);
    expect(root.querySelector("#auth-panel")).not.toBeNull();
    expect(root.querySelector("#logout-dialog")).toBeNull();
    expect([...root.querySelectorAll("#saved-accounts li")].map((r) => r.getAttribute("data-id"))).toEqual(["u2"]);
  });

  it("names the current account by the server's state even while the saved list still has its e-mail", async () => {
    // The list as read before the first state: a new account is saved under its e-mail.
    const { page, root, backend } = await startPage((m) =>
      m === "Accounts" ? [{ id: "u1", name: "new@mervik.local", active: true }, { id: "u2", name: "Другой" }] : null,
    );
    pages.push(page);
    await step(() => backend.emit("mervik", lastAttempt(backend), state({ name: "Второй" })));
    await step(() => click(root, "#self-profile"));
    const names = [...root.querySelectorAll("#account-switcher li.account-row")].map((r) => [r.getAttribute("data-id"), r.querySelector(".account-name")?.textContent]);
    expect(names).toEqual([
      ["u1", "Второй"],
      ["u2", "Другой"],
    ]);
    // Signed out, the panel shows the saved names again.
    await step(() => page.resetSignedOut());
    expect(root.querySelector('#saved-accounts li[data-id="u1"] .account-name')?.textContent).toBe("new@mervik.local");
  });
});

describe("the e-mail dialog", () => {
  it("creates an account: code, countdown, password, then connects the new account", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const requests: Record<string, unknown>[] = [];
    const { page, root, backend } = await startPage((m, args) => {
      if (m === "Accounts") return requests.some((r) => r.action === "verify") ? [{ id: "new", name: "Новый" }] : [];
      if (m === "EmailLogin") {
        const r = args[0] as Record<string, unknown>;
        requests.push(r);
        if (r.action === "send") return { ticket: "t1" };
        if (r.action === "verify") return { id: "new" };
      }
      return null;
    });
    pages.push(page);
    await step(() => buttonByText(root.querySelector("#auth-form")!, "Создать аккаунт").click());
    const dialog = () => root.querySelector("#email-dialog")!;
    expect(dialog().querySelector("#email-dialog-title")?.textContent).toBe("Создание аккаунта");
    await step(() => input(dialog().querySelector("#email-address"), "new@mervik.local"));
    await step(() => click(dialog(), "#email-submit"));
    expect(dialog().querySelector("#email-dialog-title")?.textContent).toBe("Проверьте почту");
    expect(dialog().querySelector(".dialog-description")?.textContent).toBe("Отправили код на new@mervik.local. Он действует 5 минут.");
    expect(dialog().querySelector("#email-resend")?.textContent).toBe("Повторить через 60 с");
    for (let i = 0; i < 3; i++) await step(() => void vi.advanceTimersByTime(1000));
    expect(dialog().querySelector("#email-resend")?.textContent).toBe("Повторить через 57 с");
    await step(() => input(dialog().querySelector("#email-code"), "12345678"));
    await step(() => input(dialog().querySelector("#email-password"), "short"));
    await step(() => click(dialog(), "#email-submit"));
    expect(dialog().querySelector(".dialog-error")?.textContent).toBe("Пароль должен содержать от 10 до 128 символов");
    await step(() => input(dialog().querySelector("#email-password"), "long-enough-password"));
    await step(() => click(dialog(), "#email-submit"));
    expect(requests).toEqual([
      { action: "send", email: "new@mervik.local" },
      { action: "verify", email: "new@mervik.local", password: "long-enough-password", code: "12345678", ticket: "t1" },
    ]);
    expect(root.querySelector("#email-dialog")).toBeNull();
    expect(backend.calls("SwitchAccount")).toEqual([["new", ""]]);
    expect(backend.calls("Connect")).toHaveLength(1);
  });

  it("asks for the authenticator code and cancels the pending sign-in when closed", async () => {
    const { page, root, backend } = await startPage((m, args) => {
      if (m === "Accounts") return [];
      if (m === "EmailLogin") return (args[0] as { action: string }).action === "login" ? { totpRequired: true, ticket: "tt" } : {};
      return null;
    });
    pages.push(page);
    await step(() => buttonByText(root.querySelector("#auth-form")!, "Войти по почте").click());
    const dialog = () => root.querySelector("#email-dialog")!;
    await step(() => input(dialog().querySelector("#email-address"), "a@b.c"));
    await step(() => input(dialog().querySelector("#email-password"), "secret"));
    await step(() => click(dialog(), "#email-submit"));
    expect(dialog().querySelector("#email-dialog-title")?.textContent).toBe("Подтвердите вход");
    expect(dialog().querySelector("#email-address")).toBeNull();
    await step(() => click(dialog(), ".close"));
    expect(root.querySelector("#email-dialog")).toBeNull();
    // Nothing was pending when it closed.
    expect(backend.calls("CancelLogin")).toEqual([]);
  });
});

describe("PIN settings from the account switcher", () => {
  it.each([
    { prot: false, entries: ["Задать PIN-код"], open: "Задать PIN-код", fields: ["pin-new", "pin-repeat"], fill: { "pin-new": "123456", "pin-repeat": "123456" }, call: ["u1", "", "123456"] },
    { prot: true, entries: ["Изменить PIN-код", "Отключить PIN-код"], open: "Изменить PIN-код", fields: ["pin-current", "pin-new", "pin-repeat"], fill: { "pin-current": "111111", "pin-new": "2222222", "pin-repeat": "2222222" }, call: ["u1", "111111", "2222222"] },
    { prot: true, entries: ["Изменить PIN-код", "Отключить PIN-код"], open: "Отключить PIN-код", fields: ["pin-current"], fill: { "pin-current": "111111" }, call: ["u1", "111111", ""] },
  ])("$open", async ({ prot, entries, open, fields, fill, call }) => {
    const { page, root, backend } = await startPage((m) => (m === "Accounts" ? [{ id: "u1", name: "П", active: true, protected: prot }] : null));
    pages.push(page);
    await step(() => backend.emit("mervik", lastAttempt(backend), state()));
    await step(() => click(root, "#self-profile"));
    const menu = [...root.querySelectorAll("#account-switcher > button")].map((b) => b.textContent).filter((t) => t!.includes("PIN"));
    expect(menu).toEqual(entries);
    await step(() => buttonByText(root.querySelector("#account-switcher")!, open).click());
    const dialog = root.querySelector("#pin-dialog")!;
    expect(dialog.querySelector("#pin-dialog-title")?.textContent).toBe(open);
    expect([...dialog.querySelectorAll("input")].map((i) => i.id)).toEqual(fields);
    for (const [id, value] of Object.entries(fill)) await step(() => input(dialog.querySelector(`#${id}`), value));
    await step(() => click(dialog, "#pin-submit"));
    expect(backend.calls("SetAccountPIN")).toEqual([call]);
    expect(root.querySelector("#pin-dialog")).toBeNull();
  });

  it("hides what the backend does not offer", async () => {
    const { page, root, backend } = await startPage(
      (m) => (m === "Accounts" ? [{ id: "u1", name: "П", active: true, protected: true }, { id: "u2", name: "Другой" }] : null),
      ["Connect", "Accounts", "Send"],
    );
    pages.push(page);
    expect(root.querySelector<HTMLElement>("#cancel-login")?.hidden).toBe(true);
    await step(() => backend.emit("mervik", lastAttempt(backend), state()));
    await step(() => click(root, "#self-profile"));
    expect([...root.querySelectorAll("#account-switcher > button")].map((b) => b.textContent)).toEqual(["Добавить аккаунт", "Выйти из аккаунта"]);
    expect(root.querySelector<HTMLButtonElement>('#account-switcher li[data-id="u2"] .account-choose')?.disabled).toBe(true);
    expect(root.querySelector('#account-switcher li[data-id="u1"] .account-status')?.textContent).toBe("Активен");
  });
});
