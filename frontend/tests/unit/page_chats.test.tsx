// @vitest-environment jsdom
// The page's chat opening and its follow-ups: the friends button, restoring the remembered chat
// after a reconnection (and giving a refused one up), the retained channel beside a direct chat,
// the own away flag, the call checks of the send path, notices in dialogs, the channel edit dialog.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "../../src/app";
import { Page } from "../../src/page";
import { FakeBackend, settle } from "./fake_backend";
import { step } from "./page_step";

const kMethods = ["Connect", "Accounts", "Send", "StorageAll", "StorageSet", "StorageRemove"];

const channels = [
  { id: "c1", name: "Клуб", rooms: [{ id: "r1", name: "Кино" }, { id: "r2", name: "Закрытая", canEnter: false }] },
  { id: "c2", name: "Второй", rooms: [] },
];

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  document.body.innerHTML = "";
  document.body.className = "";
});


// A page with an active account u1 whose storage starts with `stored`.
async function startPage(stored: Record<string, unknown> = {}, handler: (method: string, args: unknown[]) => unknown = () => null) {
  const storage = new Map(Object.entries(stored));
  const backend = new FakeBackend((method, args) => {
    if (method === "Accounts") return [{ id: "u1", name: "Я", active: true }];
    if (method === "StorageAll") return Object.fromEntries(storage);
    if (method === "StorageSet") storage.set(args[0] as string, args[1]);
    if (method === "StorageRemove") storage.delete(args[0] as string);
    return handler(method, args);
  }, kMethods);
  const root = document.createElement("div");
  document.body.appendChild(root);
  const page = new Page();
  pages.push(page);
  await act(async () => {
    render(<App page={page} />, root);
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
  });
  const attempt = () => backend.calls("Connect").at(-1)![0] as string;
  const emit = (event: Record<string, unknown>) => step(() => backend.emit("mervik", attempt(), event));
  const sent = (type?: string) =>
    backend
      .calls("Send")
      .map((a) => JSON.parse(a[1] as string) as Record<string, unknown>)
      .filter((c) => type === undefined || c.type === type);
  return { page, root, backend, storage, emit, sent, attempt };
}

// A state of a server that shows the chat and the roster apart from the account's room.
const separate = (chat: string, roster: string, extra: Record<string, unknown> = {}) => ({
  type: "state",
  subject: "u1",
  name: "Я",
  room: "",
  chatRoom: chat,
  rosterRoom: roster,
  rooms: channels,
  directChats: [{ id: "dm-1", name: "Друг", friendId: "22222222", canWrite: true, lastMessage: 1 }],
  ...extra,
});

// A state of a server where the open chat is the account's room.
const joined = (room: string, extra: Record<string, unknown> = {}) => ({
  type: "state",
  subject: "u1",
  name: "Я",
  room,
  rooms: channels,
  directChats: [],
  ...extra,
});

describe("the friends button", () => {
  it.each([
    { name: "a separate chat and roster", open: separate("r1", "c1"), want: { type: "showFriends" } },
    { name: "a separate chat", open: { ...joined("v1"), chatRoom: "r1" }, want: { type: "showFriends" } },
    { name: "the chat as the account's room", open: joined("r1"), want: { type: "leave", room: "r1" } },
  ])("with $name sends $want.type", async ({ open, want }) => {
    const { root, emit, sent } = await startPage();
    await emit(open);
    await step(() => root.querySelector<HTMLButtonElement>("#home-button")!.click());
    expect(sent().at(-1)).toEqual(want);
  });
});

describe("restoring the remembered chat", () => {
  it.each([
    { name: "a separate chat", live: separate("", ""), open: "browse" },
    { name: "the chat as the room", live: joined(""), open: "join" },
  ])("gives a refused chat up once and forgets it ($name)", async ({ live, open }) => {
    const { root, emit, sent, storage, backend } = await startPage({ "mervik.lastRoom.u1": "gone" });
    await emit(live);
    expect(sent(open)).toEqual([{ type: open, room: "gone" }]);
    await emit({ type: "error", command: open, text: "Чат недоступен" });
    // The failed restore says nothing and the remembered chat is emptied (no chat is open).
    expect(root.querySelector("#notice")?.hasAttribute("hidden")).toBe(true);
    expect(storage.has("mervik.lastRoom.u1")).toBe(false);
    // The next connection does not try it again.
    await emit({ type: "offline" });
    await step(() => backend.emit("methods", kMethods));
    await step(() => (pages[0] as Page).connect());
    await emit(live);
    expect(sent(open)).toHaveLength(1);
    // A refusal outside a restore is shown.
    await emit({ type: "error", command: open, text: "Чат недоступен" });
    expect(root.querySelector("#notice")?.textContent).toBe("Чат недоступен");
  });

  it("falls back from a refused room to its channel, then remembers the channel", async () => {
    const { emit, sent, storage } = await startPage({ "mervik.lastRoom.u1": "r1" });
    await emit(separate("", ""));
    await emit({ type: "error", command: "browse", text: "Чат недоступен" });
    expect(sent("browse")).toEqual([
      { type: "browse", room: "r1" },
      { type: "browse", room: "c1" },
    ]);
    await emit(separate("c1", "c1"));
    expect(storage.get("mervik.lastRoom.u1")).toBe("c1");
  });

  it("rewrites the remembered chat with the chat that is open when the fallback fails too", async () => {
    const { emit, sent, storage } = await startPage({ "mervik.lastRoom.u1": "r1" });
    await emit(separate("c2", "c2"));
    await emit({ type: "error", command: "browse", text: "Чат недоступен" });
    await emit({ type: "error", command: "browse", text: "Чат недоступен" });
    expect(sent("browse")).toEqual([
      { type: "browse", room: "r1" },
      { type: "browse", room: "c1" },
    ]);
    expect(storage.get("mervik.lastRoom.u1")).toBe("c2");
  });

  it("does not ask for a room the account may not enter", async () => {
    const { emit, sent, storage, root } = await startPage({ "mervik.lastRoom.u1": "r2" });
    await emit(separate("", ""));
    expect(sent("browse")).toEqual([{ type: "browse", room: "c1" }]);
    expect(root.querySelector("#notice")?.hasAttribute("hidden")).toBe(true);
    await emit(separate("c1", "c1"));
    expect(storage.get("mervik.lastRoom.u1")).toBe("c1");
  });
});

describe("the retained channel", () => {
  it("is remembered beside a direct chat, offered in the header and restored before the chat", async () => {
    const first = await startPage();
    await first.emit(separate("dm-1", "c1"));
    expect(first.storage.get("mervik.lastRoom.u1")).toBe("dm-1");
    expect(first.storage.get("mervik.directChatChannel.u1")).toBe("c1");
    const button = first.root.querySelector<HTMLButtonElement>("#retained-chat")!;
    expect(button.textContent).toBe("Клуб");
    await step(() => button.click());
    expect(first.sent("browse")).toEqual([{ type: "browse", room: "c1" }]);
    // A direct chat with its own roster keeps no channel.
    await first.emit(separate("dm-1", "dm-1"));
    expect(first.root.querySelector("#retained-chat")).toBeNull();
    expect(first.storage.has("mervik.directChatChannel.u1")).toBe(false);

    const second = await startPage({ "mervik.lastRoom.u1": "dm-1", "mervik.directChatChannel.u1": "c1" });
    await second.emit(separate("", ""));
    expect(second.sent("browse")).toEqual([
      { type: "browse", room: "c1" },
      { type: "browse", room: "dm-1" },
    ]);
  });
});

describe("the own away flag", () => {
  it("follows the backend's idle presence over later states until the next attempt", async () => {
    const { root, emit, page } = await startPage();
    const badge = () => root.querySelector("#conn-badge")?.textContent;
    await emit(joined("", { away: false }));
    expect(badge()).toBe("В сети");
    await emit({ type: "desktopPresence", away: true, lastSeenAt: "2026-06-10T10:00:00Z" });
    expect(badge()).toBe("Нет на месте");
    await emit(joined("", { away: false }));
    expect(badge()).toBe("Нет на месте");
    expect(page.state.lastSeenAt.value).toBe("2026-06-10T10:00:00Z");
    await emit({ type: "desktopPresence", away: false });
    expect(badge()).toBe("В сети");
    await emit({ type: "desktopPresence", away: true, lastSeenAt: "2026-06-10T11:00:00Z" });
    // A new attempt forgets the backend's report; the server's flag counts until a new one.
    await step(() => page.connect());
    await emit(joined("", { away: false }));
    expect(badge()).toBe("В сети");
  });
});

describe("the call checks of the send path", () => {
  const remote = { id: "v-other", room: "c1", callName: "", canDisconnect: true };
  const withFriend = (extra: Record<string, unknown> = {}) =>
    joined("", { friends: [{ id: "f1", friendId: "22222222", name: "Борис", online: true }], ...extra });
  const callButton = (root: Element) => [...root.querySelectorAll<HTMLButtonElement>("#home button")].find((b) => b.textContent === "Позвонить")!;

  it("calls at once without air on another device", async () => {
    const { root, emit, sent } = await startPage();
    await emit(withFriend());
    await step(() => callButton(root).click());
    expect(sent("call")).toEqual([{ type: "call", targets: ["f1"] }]);
  });

  it("asks before taking the air over, and sends the other device's voice id once confirmed", async () => {
    const { root, emit, sent } = await startPage();
    await emit(withFriend({ remoteVoice: remote }));
    await step(() => callButton(root).click());
    const dialog = root.querySelector("#voice-transfer")!;
    expect(dialog.textContent).toContain("Эфир «Клуб» на другом устройстве закроется. Вы подключитесь к новому звонку здесь.");
    expect(sent("call")).toEqual([]);
    await step(() => [...dialog.querySelectorAll("button")].find((b) => b.textContent === "Подключиться здесь")!.click());
    expect(sent("call")).toEqual([{ type: "call", targets: ["f1"], replaceVoice: "v-other" }]);
    expect(root.querySelector("#voice-transfer")).toBeNull();
  });

  it("sends nothing when the user declines or the other device's air changes meanwhile", async () => {
    const { root, emit, sent } = await startPage();
    await emit(withFriend({ remoteVoice: remote }));
    await step(() => callButton(root).click());
    await step(() => [...root.querySelectorAll<HTMLButtonElement>("#voice-transfer button")].find((b) => b.textContent === "Отмена")!.click());
    expect(root.querySelector("#voice-transfer")).toBeNull();
    await step(() => callButton(root).click());
    expect(root.querySelector("#voice-transfer")).not.toBeNull();
    await emit(withFriend({ remoteVoice: { ...remote, id: "v-new" } }));
    expect(root.querySelector("#voice-transfer")).toBeNull();
    expect(sent("call")).toEqual([]);
  });

  it("drops calls and call answers while a restart for an update is in progress", async () => {
    const { root, emit, sent, page } = await startPage();
    await emit(withFriend({ incoming: [{ id: "call9", inviteId: "i9", name: "Вера", caller: "Вера" }] }));
    page.desktop.updates.restarting.value = true;
    await step(() => callButton(root).click());
    await step(() => [...root.querySelectorAll<HTMLButtonElement>("#incoming button")].find((b) => b.textContent === "Принять")!.click());
    expect(sent().filter((c) => c.type === "call" || c.type === "acceptCall")).toEqual([]);
    page.desktop.updates.restarting.value = false;
    await step(() => [...root.querySelectorAll<HTMLButtonElement>("#incoming button")].find((b) => b.textContent === "Принять")!.click());
    expect(sent("acceptCall")).toEqual([{ type: "acceptCall", room: "call9", inviteId: "i9" }]);
  });
});

describe("notices while a dialog is open", () => {
  it("go into the dialog's error line, and into the notice area once it is closed", async () => {
    const { root, emit, page } = await startPage();
    await emit(joined(""));
    await step(() => (page.dialog.value = { kind: "channel-action", action: "leaveChannel", target: "c2" }));
    await emit({ type: "error", command: "somethingElse", text: "Сервер занят" });
    expect(root.querySelector("#channel-action-dialog .dialog-error")?.textContent).toBe("Сервер занят");
    expect(root.querySelector("#notice")?.hasAttribute("hidden")).toBe(true);
    await step(() => (page.dialog.value = null));
    await emit({ type: "roomInviteSent" });
    expect(root.querySelector("#notice")?.textContent).toBe("Приглашение в комнату отправлено");
  });
});

describe("the channel edit dialog", () => {
  it("waits for channelEdited of its room and command, and shows an error in its line", async () => {
    const { root, emit, page, sent } = await startPage();
    await emit(joined(""));
    await step(() => (page.dialog.value = { kind: "channel-edit", mode: "renameChannel", target: "c2", name: "Второй" }));
    const input = root.querySelector<HTMLInputElement>("#channel-edit-name")!;
    await step(() => {
      input.value = "Новое имя";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const submit = () => step(() => root.querySelector<HTMLFormElement>("#channel-edit-dialog form")!.requestSubmit());
    await submit();
    expect(sent("renameChannel")).toEqual([{ type: "renameChannel", room: "c2", name: "Новое имя" }]);
    expect(root.querySelector("#channel-edit-dialog")).not.toBeNull();
    await emit({ type: "error", command: "renameChannel", text: "Название занято" });
    expect(root.querySelector("#channel-edit-dialog .dialog-error")?.textContent).toBe("Название занято");
    await submit();
    expect(sent("renameChannel")).toHaveLength(2);
    // Another room's or another command's confirmation is not this dialog's.
    await emit({ type: "channelEdited", room: "c1", command: "renameChannel" });
    await emit({ type: "channelEdited", room: "c2", command: "createRoom" });
    expect(root.querySelector("#channel-edit-dialog")).not.toBeNull();
    await emit({ type: "channelEdited", room: "c2", command: "renameChannel" });
    expect(root.querySelector("#channel-edit-dialog")).toBeNull();
  });

  it("can be used again when the connection ends while it waits", async () => {
    const { root, emit, page } = await startPage();
    await emit(joined(""));
    await step(() => (page.dialog.value = { kind: "channel-edit", mode: "createRoom", target: "c2", name: "" }));
    const input = root.querySelector<HTMLInputElement>("#channel-edit-name")!;
    await step(() => {
      input.value = "Комната";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await step(() => root.querySelector<HTMLFormElement>("#channel-edit-dialog form")!.requestSubmit());
    const cancel = () => [...root.querySelectorAll<HTMLButtonElement>("#channel-edit-dialog button")].find((b) => b.textContent === "Отмена")!;
    expect(cancel().disabled).toBe(true);
    await emit({ type: "offline" });
    expect(cancel().disabled).toBe(false);
    await step(() => cancel().click());
    expect(root.querySelector("#channel-edit-dialog")).toBeNull();
  });
});
