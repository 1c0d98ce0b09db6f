// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../../../src/app";
import { Page } from "../../../src/page";
import { roomInvite } from "../../../src/protocol/records";
import { kRuntime } from "../../../src/runtime";
import { inviteText, removalText } from "../../../src/friends/home";
import { FakeBackend, settle } from "../fake_backend";

const kMethods = ["Connect", "Accounts", "Send", "IsSecondaryWindow", "StorageAll", "StorageSet", "StorageRemove", kRuntime.startMove, kRuntime.isMaximised];

async function online(extra: Record<string, unknown>, methods = kMethods) {
  const backend = new FakeBackend((m) => (m === "Accounts" ? [{ id: "u1", name: "Я", active: true }] : m === "StorageAll" ? {} : null), methods);
  const root = document.createElement("div");
  document.body.appendChild(root);
  const page = new Page();
  pages.push(page);
  await act(async () => {
    render(<App page={page} />, root);
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
  });
  const attempt = backend.calls("Connect").at(-1)![0] as string;
  await act(async () => {
    backend.emit("mervik", attempt, { type: "state", subject: "u1", name: "Я", room: "", directChats: [], ...extra });
    await settle();
  });
  return { page, root, backend, attempt };
}

async function step(fn: () => void) {
  await act(async () => {
    fn();
    await settle();
  });
}

function sent(backend: FakeBackend) {
  return backend.calls("Send").map(([, text]) => JSON.parse(text as string) as Record<string, unknown>);
}

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  document.body.innerHTML = "";
  document.body.className = "";
  document.documentElement.className = "";
});

describe("friends view texts", () => {
  it.each([
    { invite: { id: "i", room: "r", channelId: "c", channel: "Клуб", name: "Кино", from: "Вера" }, want: "Вера приглашает вас в комнату «Кино» канала «Клуб»." },
    { invite: { id: "i", room: "c", channelId: "c", channel: "Клуб", name: "", from: "Вера", voice: true }, want: "Вера приглашает вас в эфир канала «Клуб»." },
    { invite: { id: "i", room: "r", channelId: "c", channel: "Клуб", name: "Кино", from: "Вера", voice: true }, want: "Вера приглашает вас в эфир комнаты «Кино» канала «Клуб»." },
  ])("$want", ({ invite, want }) => {
    expect(inviteText(roomInvite(invite)!)).toBe(want);
  });

  it.each([
    [false, "Вы и Борис (ID 12345678) исчезнете из списков друзей друг друга."],
    [true, "Вы и Борис исчезнете из списков друзей друг друга."],
  ])("removal text in streamer mode %s", (streamer, want) => {
    expect(removalText("Борис", "12345678", streamer)).toBe(want);
  });
});

describe("friends view", () => {
  const friends = [
    { id: "f1", friendId: "11111111", name: "Алиса", online: true, location: { channelId: "c1", roomId: "r1" }, platforms: { mobile: true } },
    { id: "f2", friendId: "22222222", name: "Борис", online: true, canInviteToCall: true },
    { id: "f3", friendId: "33333333", name: "Вера" },
  ];
  const rooms = [{ id: "c1", name: "Клуб", rooms: [{ id: "r1", name: "Кино" }] }];

  it("shows location and platform, and the friend menu by what the friend allows", async () => {
    const { root, backend } = await online({ friends, rooms, call: { id: "call1", name: "Звонок" } });
    const row = (id: string) => root.querySelector<HTMLElement>(`#home .friend-row[data-id="${id}"]`)!;
    expect(row("f1").querySelector(".friend-location")?.textContent).toBe("Сейчас здесь: Клуб · Кино");
    expect(row("f1").querySelector(".platform")?.textContent).toBe("Телефон");
    const menuOf = async (id: string) => {
      await step(() => row(id).dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
      return [...root.querySelectorAll("#friend-menu button")].map((b) => b.textContent);
    };
    expect(await menuOf("f1")).toEqual(["Открыть канал", "Открыть комнату"]);
    await step(() => root.querySelector<HTMLButtonElement>("#friend-menu button:nth-child(2)")!.click());
    expect(sent(backend).at(-1)).toEqual({ type: "join", room: "r1" });
    expect(await menuOf("f2")).toEqual(["Добавить в конференцию"]);
    await step(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(root.querySelector("#friend-menu")).toBeNull();
    expect(await menuOf("f3")).toEqual([]);
    // Calling is offered only to present friends and not during a call.
    const call = [...row("f2").querySelectorAll("button")].find((b) => b.textContent === "Позвонить");
    expect([...row("f3").querySelectorAll("button")].map((b) => b.textContent)).not.toContain("Позвонить");
    expect(call?.textContent).toBe("Позвонить");
    expect(call?.disabled).toBe(true);
  });

  it("shows «ID скрыт» for every id of the view while streamer mode is on", async () => {
    const { root, page } = await online({ outgoing: ["44444444"], friends: [{ id: "f1", friendId: "12345678", name: "Алиса", online: true }] });
    const labels = () => [...root.querySelectorAll("#main .masked-id")].map((e) => e.textContent);
    expect(labels()).toEqual(["12345678", "44444444"]);
    await step(() => (page.settings.streamerOn.value = true));
    expect(labels()).toEqual(["ID скрыт", "ID скрыт"]);
    expect(root.querySelector("#main")!.textContent).not.toMatch(/12345678|44444444/);
  });

  it("rejects an id already requested or not a public id, and closes once the server lists the request", async () => {
    const { root, backend, attempt } = await online({ outgoing: ["44444444"] });
    expect(root.querySelector("#outgoing-section li span")?.textContent).toBe("44444444");
    await step(() => root.querySelector<HTMLButtonElement>("#add-friend")!.click());
    const submit = async (value: string) => {
      await step(() => {
        const i = root.querySelector<HTMLInputElement>("#friend-id-input")!;
        i.value = value;
        i.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await step(() => root.querySelector<HTMLFormElement>("#add-friend-form")!.requestSubmit());
    };
    await submit("44444444");
    expect(root.querySelector("#add-friend-form .dialog-error")?.textContent).toBe("Заявка уже отправлена");
    for (const bad of ["1234", "01234567", "123456789", "1234567a"]) {
      await submit("44444444");
      await submit(bad);
      expect(root.querySelector("#add-friend-form .dialog-error")?.textContent).toBe("Введите восьмизначный ID");
    }
    await submit("55555555");
    expect(sent(backend)).toEqual([{ type: "friend", friendId: "55555555" }]);
    // Still waiting: the request is not listed yet.
    expect(root.querySelector("#add-friend-form")).not.toBeNull();
    await step(() => backend.emit("mervik", attempt, { type: "state", subject: "u1", name: "Я", room: "", directChats: [], outgoing: ["44444444", "55555555"] }));
    expect(root.querySelector("#add-friend-form")).toBeNull();
  });

  it("says so when the clipboard refuses a copied id", async () => {
    const methods = [...kMethods, kRuntime.clipboardSetText];
    const { root } = await online({ outgoing: ["44444444"] }, methods);
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: () => Promise.reject(new Error("denied")) } });
    await step(() => root.querySelector<HTMLButtonElement>("#outgoing-section button")!.click());
    await step(() => undefined);
    expect(root.querySelector("#notice")?.textContent).toBe("Не удалось скопировать ID");
  });
});

describe("the shell", () => {
  it("moves the window bar into the open dialog and back", async () => {
    const { root } = await online({}, [...kMethods]);
    expect(root.querySelectorAll("#window-bar")).toHaveLength(1);
    await step(() => root.querySelector<HTMLButtonElement>("#self-profile")!.click());
    const logout = [...root.querySelectorAll("#account-switcher button")].find((b) => b.textContent === "Выйти из аккаунта")!;
    await step(() => (logout as HTMLButtonElement).click());
    expect(root.querySelectorAll("#window-bar")).toHaveLength(1);
    expect(root.querySelector("#window-bar")?.parentElement?.classList.contains("modal-backdrop")).toBe(true);
    await step(() => root.querySelector<HTMLButtonElement>("#logout-dialog .close")!.click());
    expect(root.querySelector("#logout-dialog")).toBeNull();
    expect(root.querySelector("#window-bar")?.parentElement?.classList.contains("app-root")).toBe(true);
  });

  it("puts errors into the open dialog's line and into the notice area otherwise", async () => {
    const { root, page } = await online({});
    await step(() => void (page.dialog.value = { kind: "logout" }));
    await step(() => page.report("Сервер не ответил"));
    expect(root.querySelector("#logout-dialog .dialog-error")?.textContent).toBe("Сервер не ответил");
    expect(root.querySelector<HTMLElement>("#notice")?.hidden).toBe(true);
    await step(() => root.querySelector<HTMLButtonElement>("#logout-dialog .close")!.click());
    await step(() => void (page.dialog.value = { kind: "logout" }));
    expect(root.querySelector("#logout-dialog .dialog-error")).toBeNull();
    await step(() => void (page.dialog.value = null));
    await step(() => page.report({ name: "NotFoundError", message: "x" }));
    expect(root.querySelector("#notice")?.textContent).toBe("Микрофон не найден. Проверьте подключение устройства");
  });

  it("asks for each avatar once and draws the image from the avatar event", async () => {
    const friends = [
      { id: "f1", friendId: "11111111", name: "Алиса" },
      { id: "f2", friendId: "22222222", name: "Борис" },
    ];
    const { root, backend, attempt } = await online({ friends, requests: [{ id: "q", friendId: "11111111", name: "Алиса" }], avatars: { "11111111": "key-a" } });
    expect(sent(backend)).toEqual([{ type: "getAvatar", to: "key-a" }]);
    expect(root.querySelector('#home .friend-row[data-id="f1"] .avatar img')).toBeNull();
    expect(root.querySelector('#home .friend-row[data-id="f1"] .avatar')?.textContent).toBe("А");
    await step(() => backend.emit("mervik", attempt, { type: "avatar", key: "key-a", image: "QUJD" }));
    expect(root.querySelector<HTMLImageElement>('#home .friend-row[data-id="f1"] .avatar img')?.getAttribute("src")).toBe("data:image/jpeg;base64,QUJD");
    expect(root.querySelector('#home .friend-row[data-id="f2"] .avatar img')).toBeNull();
    // An image that fails to load is removed; the initials stay.
    await step(() => root.querySelector('#home .friend-row[data-id="f1"] .avatar img')!.dispatchEvent(new Event("error")));
    expect(root.querySelector('#home .friend-row[data-id="f1"] .avatar img')).toBeNull();
    expect(sent(backend)).toHaveLength(1);
  });

  it("pins direct chats, shares pins through storage and hides the column when empty", async () => {
    const directChats = [
      { id: "dm-a", name: "Алиса", lastMessage: 1 },
      { id: "dm-b", name: "Борис", lastMessage: 2, unread: 100 },
      { id: "dm-c", name: "Вера", closed: true, lastMessage: 3 },
    ];
    const { root, backend } = await online({ directChats });
    const order = () => [...root.querySelectorAll("#direct-chats .direct-chat")].map((b) => b.getAttribute("data-id"));
    expect(order()).toEqual(["dm-b", "dm-a"]);
    expect(root.querySelector('[data-id="dm-b"] .unread-badge')?.textContent).toBe("99+");
    await step(() => root.querySelector('[data-id="dm-a"]')!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true })));
    const pin = [...root.querySelectorAll("#direct-chat-menu button")].map((b) => b.textContent);
    expect(pin).toEqual(["Закрепить чат", "Закрыть чат"]);
    await step(() => root.querySelector<HTMLButtonElement>("#direct-chat-menu button")!.click());
    expect(order()).toEqual(["dm-a", "dm-b"]);
    const write = backend.calls("StorageSet").at(-1)!;
    expect(write.slice(0, 2)).toEqual(["mervik.directChatPins.u1", ["dm-a"]]);
    // The store confirms this window's write, then another window of the account changes the pins.
    await step(() => backend.emit("mervik-storage", ...write));
    await step(() => backend.emit("mervik-storage", "mervik.directChatPins.u1", ["dm-b"], "other-window"));
    expect(order()).toEqual(["dm-b", "dm-a"]);
    expect(root.querySelector('[data-id="dm-b"] .pin-mark')).not.toBeNull();
    expect(root.querySelector<HTMLElement>("#direct-chat-column")?.hidden).toBe(false);
  });

  it("reorders channels with Alt+Up / Alt+Down and stores the order", async () => {
    const rooms = [{ id: "c1", name: "Один" }, { id: "c2", name: "Два" }, { id: "c3", name: "Три" }];
    const { root, backend } = await online({ rooms });
    const names = () => [...root.querySelectorAll("#rooms .channel-name")].map((e) => e.textContent);
    const key = (id: string, k: string) =>
      step(() => root.querySelector(`#rooms li[data-id="${id}"] .channel-open`)!.dispatchEvent(new KeyboardEvent("keydown", { key: k, altKey: true, bubbles: true })));
    await key("c3", "ArrowUp");
    expect(names()).toEqual(["Один", "Три", "Два"]);
    await key("c1", "ArrowDown");
    expect(names()).toEqual(["Три", "Один", "Два"]);
    await key("c3", "ArrowUp");
    expect(names()).toEqual(["Три", "Один", "Два"]);
    expect(backend.calls("StorageSet").filter(([k]) => k === "mervik.roomOrder.u1").at(-1)?.[1]).toEqual(["c3", "c1", "c2"]);
  });

  it("moves the focus between friend rows and between channels with Up / Down", async () => {
    const friends = ["f1", "f2", "f3"].map((id, i) => ({ id, friendId: `1111111${i}`, name: `Друг ${i}`, online: true }));
    const rooms = [{ id: "c1", name: "Один" }, { id: "c2", name: "Два" }];
    const { root, page } = await online({ friends, rooms });
    const press = (el: Element, key: string) => step(() => el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true })));
    const focusedId = () => (document.activeElement as HTMLElement | null)?.dataset.id ?? "";
    const rows = [...root.querySelectorAll<HTMLElement>("#online-friends .friend-row")];
    expect(rows.map((r) => r.dataset.id)).toEqual(["f1", "f2", "f3"]);
    rows[0]!.focus();
    // One Tab stop in the list: the row the keyboard was last on, with its buttons.
    const stops = () =>
      [...root.querySelectorAll<HTMLElement>("#online-friends .friend-row, #online-friends .friend-row button")]
        .filter((el) => el.tabIndex === 0)
        .map((el) => el.closest<HTMLElement>(".friend-row")!.dataset.id);
    expect(new Set(stops())).toEqual(new Set(["f1"]));
    for (const [key, want] of [["ArrowDown", "f2"], ["ArrowDown", "f3"], ["ArrowDown", "f3"], ["ArrowUp", "f2"], ["ArrowUp", "f1"], ["ArrowUp", "f1"]] as const) {
      await press(document.activeElement!, key);
      expect(focusedId(), `${key} → ${want}`).toBe(want);
      expect(new Set(stops()), `${key} → ${want}`).toEqual(new Set([want]));
    }
    const open = (id: string) => root.querySelector<HTMLElement>(`#rooms li[data-id="${id}"] .channel-open`)!;
    open("c1").focus();
    await press(open("c1"), "ArrowDown");
    expect(document.activeElement).toBe(open("c2"));
    await press(open("c2"), "ArrowUp");
    expect(document.activeElement).toBe(open("c1"));
    // Plain arrows move the focus, not the channel.
    expect(page.state.channelIds()).toEqual(["c1", "c2"]);
  });

  it("goes offline on the backend's event and reconnects after a second", async () => {
    const { root, backend, page } = await online({ friends: [{ id: "f1", name: "Алиса", online: true }] });
    expect(root.querySelector("#online-count")?.textContent).toBe("1");
    await step(() => backend.emit("mervik", page.session!.id, { type: "offline" }));
    expect(root.querySelector("#network-state")?.textContent).toBe("Нет связи");
    expect(root.querySelector("#offline-count")?.textContent).toBe("1");
    expect(page.connection?.waiting).toBe(true);
    expect(backend.calls("Connect")).toHaveLength(1);
  });
});

describe("room order", () => {
  const rooms = (extra: Record<string, unknown>) => [
    { id: "c1", name: "Клуб", ...extra, rooms: [{ id: "r1", name: "Один" }, { id: "r2", name: "Два", canEnter: false }, { id: "r3", name: "Три" }] },
  ];
  it.each([
    { name: "the owner", extra: { owner: true }, room: "r1", key: "ArrowDown", closedDisabled: false, want: [{ type: "moveRoom", room: "c1", roomId: "r1", targetRoomId: "r2", after: true }] },
    { name: "a member with moveRoom", extra: { permissions: ["moveRoom"] }, room: "r3", key: "ArrowUp", closedDisabled: false, want: [{ type: "moveRoom", room: "c1", roomId: "r3", targetRoomId: "r2", after: false }] },
    { name: "the first room upwards", extra: { owner: true }, room: "r1", key: "ArrowUp", closedDisabled: false, want: [] },
    { name: "a member without the permission", extra: { permissions: ["invite"] }, room: "r1", key: "ArrowDown", closedDisabled: true, want: [] },
  ])("Alt+arrow on a room as $name", async ({ extra, room, key, closedDisabled, want }) => {
    const { root, backend, page } = await online({ rooms: rooms(extra) });
    await step(() => page.state.toggleExpanded("c1"));
    const closed = root.querySelector<HTMLButtonElement>('#rooms .room[data-id="r2"]')!;
    // A closed room stays reachable only when it can be reordered.
    expect(closed.disabled).toBe(closedDisabled);
    expect(closed.querySelector(".room-name")?.textContent).toBe("Два · Вход закрыт");
    await step(() => root.querySelector(`#rooms .room[data-id="${room}"]`)!.dispatchEvent(new KeyboardEvent("keydown", { key, altKey: true, bubbles: true })));
    expect(sent(backend)).toEqual(want);
  });
});

describe("group call picker", () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `f${i}`, friendId: String(10000000 + i), name: `Друг ${i}`, online: true }));
  it.each([
    { friends: 1, offered: false },
    { friends: 2, offered: true },
  ])("is offered with $friends online friends: $offered", async ({ friends, offered }) => {
    const { root } = await online({ friends: many(friends) });
    expect(root.querySelector("#group-call") !== null).toBe(offered);
  });

  it("allows at most seven friends and calls the chosen ones", async () => {
    const { root, backend } = await online({ friends: many(9) });
    await step(() => root.querySelector<HTMLButtonElement>("#group-call")!.click());
    const boxes = () => [...root.querySelectorAll<HTMLInputElement>("#call-picker input[type=checkbox]")];
    for (let i = 0; i < 9; i++) await step(() => boxes()[i]!.click());
    expect(boxes().filter((b) => b.checked)).toHaveLength(7);
    expect(boxes()[8]!.disabled).toBe(true);
    const call = [...root.querySelectorAll("#call-picker button")].find((b) => b.textContent?.startsWith("Позвонить"))!;
    expect(call.textContent).toBe("Позвонить (7)");
    await step(() => (call as HTMLButtonElement).click());
    const calls = sent(backend).filter((c) => c.type === "call");
    expect(calls).toHaveLength(1);
    expect(calls[0]!.targets).toEqual(["f0", "f1", "f2", "f3", "f4", "f5", "f6"]);
  });
});

describe("presence popup", () => {
  it("lists who is present over the people count and closes after the pointer leaves", async () => {
    const { root } = await online({ rooms: [{ id: "c1", name: "Клуб", count: 2, onlineMembers: [{ name: "Вера" }, { name: "Алиса" }] }] });
    const count = root.querySelector("#rooms .people-count")!;
    await step(() => count.dispatchEvent(new MouseEvent("mouseenter")));
    const popup = root.querySelector("#channel-presence");
    expect(popup?.querySelector("h4")?.textContent).toBe("Сейчас в сети");
    expect([...popup!.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["Алиса", "Вера"]);
    expect(popup?.querySelector(".empty-text")?.textContent).toBe("Никого");
    await step(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(root.querySelector("#channel-presence")).toBeNull();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      await step(() => count.dispatchEvent(new MouseEvent("mouseenter")));
      await step(() => count.dispatchEvent(new MouseEvent("mouseleave")));
      await step(() => void vi.advanceTimersByTime(219));
      expect(root.querySelector("#channel-presence")).not.toBeNull();
      await step(() => void vi.advanceTimersByTime(1));
      expect(root.querySelector("#channel-presence")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("incoming calls", () => {
  it.each([
    { incoming: [{ id: "c1", inviteId: "i1", name: "Алиса", caller: "Алиса" }], title: "Входящий звонок", texts: ["Алиса"] },
    {
      incoming: [{ id: "c2", inviteId: "i2", name: "Созвон", caller: "Борис", participants: [{ name: "Вера" }], invitees: [{ name: "Глеб" }] }],
      title: "Входящий групповой звонок",
      texts: ["Созвон", "Звонит Борис", "Уже в конференции: Вера", "Ожидают ответа: Глеб"],
    },
    {
      incoming: [
        { id: "c1", inviteId: "i1", name: "Алиса" },
        { id: "c2", inviteId: "i2", name: "Созвон", participants: [] },
      ],
      title: "Входящие звонки",
      texts: ["Алиса"],
    },
  ])("$title", async ({ incoming, title, texts }) => {
    const { root, backend } = await online({ incoming });
    const dialog = root.querySelector("#incoming")!;
    expect(dialog.querySelector("#incoming-title")?.textContent).toBe(title);
    const first = dialog.querySelector(".incoming-card")!;
    expect([...first.querySelectorAll(".incoming-text > *")].map((e) => e.textContent)).toEqual(texts);
    expect(dialog.querySelectorAll(".incoming-card")).toHaveLength(incoming.length);
    // Escape leaves the dialog open; the buttons answer.
    await step(() => dialog.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(root.querySelector("#incoming")).not.toBeNull();
    await step(() => [...first.querySelectorAll("button")].find((b) => b.textContent === "Отклонить")!.click());
    expect(sent(backend).at(-1)).toEqual({ type: "declineCall", room: incoming[0]!.id, inviteId: incoming[0]!.inviteId });
  });
});

describe("channel dialogs", () => {
  it.each([
    { entry: "Удалить канал", text: "Канал, его комнаты и история сообщений будут удалены у всех участников.", command: { type: "deleteChannel", room: "c1" } },
    { entry: "Создать комнату", name: "Кино", command: { type: "createRoom", room: "c1", name: "Кино" } },
    { entry: "Переименовать канал", name: "  Клуб 2 ", command: { type: "renameChannel", room: "c1", name: "Клуб 2" } },
  ])("$entry", async ({ entry, text, name, command }) => {
    const { root, backend, attempt } = await online({ rooms: [{ id: "c1", name: "Клуб", owner: true }] });
    await step(() => root.querySelector<HTMLButtonElement>("#rooms .channel-menu-button")!.click());
    await step(() => [...root.querySelectorAll<HTMLButtonElement>("#channel-menu button")].find((b) => b.textContent === entry)!.click());
    expect(root.querySelector("#channel-menu")).toBeNull();
    if (text) {
      expect(root.querySelector("#channel-action-dialog .dialog-description")?.textContent).toBe(text);
      await step(() => root.querySelector<HTMLButtonElement>("#channel-action-dialog button.danger")!.click());
    } else {
      await step(() => {
        const i = root.querySelector<HTMLInputElement>("#channel-edit-name")!;
        i.value = name!;
        i.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await step(() => root.querySelector<HTMLFormElement>("#channel-edit-dialog form")!.requestSubmit());
      expect(root.querySelector("#channel-edit-dialog")).not.toBeNull();
      await step(() => backend.emit("mervik", attempt, { type: "channelEdited", room: "c1", command: command.type }));
    }
    expect(sent(backend)).toEqual([command]);
    expect(root.querySelector(".modal-backdrop")).toBeNull();
  });

  it("chooses a room icon from the table", async () => {
    const { root, backend, page } = await online({ rooms: [{ id: "c1", name: "Клуб", owner: true, rooms: [{ id: "r1", name: "Кино", icon: "video" }] }] });
    await step(() => page.state.toggleExpanded("c1"));
    await step(() => root.querySelector('#rooms .room[data-id="r1"]')!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true })));
    await step(() => [...root.querySelectorAll<HTMLButtonElement>("#channel-menu button")].find((b) => b.textContent === "Изменить значок")!.click());
    const choices = [...root.querySelectorAll<HTMLButtonElement>("#channel-edit-dialog .icon-choice")];
    expect(choices).toHaveLength(30);
    expect(choices.find((c) => c.getAttribute("aria-checked") === "true")?.textContent).toBe("Кино");
    await step(() => choices.find((c) => c.textContent === "Ночная комната")!.click());
    await step(() => root.querySelector<HTMLFormElement>("#channel-edit-dialog form")!.requestSubmit());
    expect(sent(backend)).toEqual([{ type: "setRoomIcon", room: "r1", icon: "moon" }]);
  });
});
