// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../../../../src/app";
import { Page } from "../../../../src/page";
import { FakeBackend, settle } from "../../fake_backend";
import { step } from "../../page_step";

type Handler = (method: string, args: unknown[]) => unknown;
const kMethods = ["Connect", "Accounts", "LocalHistory", "Send", "ConfigureDesktop", "runtime.ClipboardSetText", "runtime.OpenURL"];
// The shell answers true once the text is on its clipboard.
const clipboard: Handler = (method) => (method === "runtime.ClipboardSetText" ? true : null);

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  vi.useRealTimers();
  document.body.innerHTML = "";
  document.body.className = "";
});


const kFlags = {
  messageReactions: true,
  messageReplies: true,
  messageForwarding: true,
  messageEditing: true,
  ownMessageDeletion: true,
  messageReceipts: true,
};

const state = (extra: Record<string, unknown> = {}) => ({
  type: "state",
  subject: "u1",
  name: "Я",
  friendId: "12345678",
  room: "r1",
  rooms: [{ id: "c1", name: "Канал", rooms: [{ id: "r1", name: "Общая", unread: 0 }] }],
  directChats: [{ id: "dm-1", name: "Друг", friendId: "22222222", canWrite: true }],
  ...kFlags,
  ...extra,
});

const now = () => new Date().toISOString();

async function openPage(handler: Handler = () => null, methods = kMethods) {
  const backend = new FakeBackend((method, args) => (method === "Accounts" ? [] : handler(method, args)), methods);
  const root = document.createElement("div");
  document.body.appendChild(root);
  const page = new Page();
  pages.push(page);
  await act(async () => {
    render(<App page={page} />, root);
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
  });
  await step(() => page.connect());
  const attempt = backend.calls("Connect").at(-1)![0] as string;
  const emit = (event: Record<string, unknown>) => step(() => backend.emit("mervik", attempt, event));
  await emit(state());
  return { page, root, backend, emit, attempt };
}

function sent(backend: FakeBackend, type?: string): Record<string, unknown>[] {
  return backend
    .calls("Send")
    .map((args) => JSON.parse(args[1] as string) as Record<string, unknown>)
    .filter((c) => type === undefined || c.type === type);
}

const texts = (root: Element) => [...root.querySelectorAll("#history .message .message-text")].map((p) => p.textContent);

describe("the history", () => {
  it("shows the empty states", async () => {
    const { root, emit } = await openPage();
    await emit({ type: "history", room: "r1", messages: [] });
    expect(root.querySelector("#history .empty-text")?.textContent).toBe("Пока нет сообщений");
    expect(root.querySelector("#history .empty-hint")?.textContent).toBe("Начните разговор в этой комнате.");
    expect(root.querySelector("#chat-total")?.textContent).toBe("0");
    await emit(state({ room: "dm-1" }));
    await emit({ type: "history", room: "dm-1", messages: [] });
    expect(root.querySelector("#history .empty-text")?.textContent).toBe("Пока нет сообщений");
    expect(root.querySelector("#history .empty-hint")).toBeNull();
  });

  it("draws messages with the total, the older file message and marks", async () => {
    const { root, emit } = await openPage();
    await emit({
      type: "history",
      room: "r1",
      before: "",
      olderMessage: { id: "old", name: "Аня", time: now(), attachment: { id: "f".repeat(24), name: "a.pdf" } },
      messages: [
        { id: "m1", name: "Аня", time: "2026-01-02T09:05:00Z", text: "смотри example.com.", revision: 1, forwardedFrom: { name: "Вера" } },
        { id: "m2", name: "Я", mine: true, time: now(), text: "👍👍👍", receipt: "delivered", replyTo: "m1", quote: { name: "Аня", kind: "", text: "смотри" } },
        { id: "m3", name: "Я", mine: true, time: now(), text: "x", replyTo: "gone" },
      ],
    });
    expect(root.querySelector("#chat-total")?.textContent).toBe("4");
    const items = [...root.querySelectorAll<HTMLElement>("#history .message")];
    expect(items.map((i) => i.dataset.id)).toEqual(["old", "m1", "m2", "m3"]);
    expect(items[0]!.dataset.attachment).toBe("f".repeat(24));
    expect(items[0]!.querySelector(".attachment-mount")).not.toBeNull();
    expect(items[1]!.querySelector(".forwarded-mark")?.textContent).toBe("Переслано от Вера");
    expect(items[1]!.querySelector(".edited-mark")?.getAttribute("title")).toBe("Сообщение отредактировано");
    const link = items[1]!.querySelector<HTMLAnchorElement>(".message-link")!;
    expect(link.textContent).toBe("example.com");
    expect(link.getAttribute("href")).toBe("https://example.com");
    const time = items[1]!.querySelector("time")!;
    expect(time.textContent).toMatch(/^\d\d:\d\d$/);
    expect(time.getAttribute("title")).toContain("2026");
    expect(items[2]!.querySelector<HTMLElement>(".message-text")!.style.fontSize).toBe("1.75em");
    const receipt = items[2]!.querySelector("img.receipt")!;
    expect(receipt.getAttribute("src")).toBe("message-status/delivered.svg");
    expect(receipt.getAttribute("alt")).toBe("Доставлено");
    expect(items[2]!.querySelector(".quote .quote-excerpt")?.textContent).toBe("смотри");
    expect(items[3]!.querySelector(".quote")?.textContent).toContain("Исходное сообщение недоступно");
    expect(items[1]!.querySelector("img.receipt")).toBeNull();
  });

  it("opens links in the system browser on a plain and a middle click", async () => {
    const { root, emit, backend } = await openPage();
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", text: "см. https://example.org/x" }] });
    await step(() => root.querySelector<HTMLElement>(".message-link")!.click());
    expect(backend.calls("runtime.OpenURL")).toEqual([["https://example.org/x"]]);
    const middle = new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 1 });
    await step(() => root.querySelector<HTMLElement>(".message-link")!.dispatchEvent(middle));
    expect(middle.defaultPrevented).toBe(true);
    // A right button's auxclick is the context menu's, not an opening.
    await step(() => root.querySelector<HTMLElement>(".message-link")!.dispatchEvent(new MouseEvent("auxclick", { bubbles: true, button: 2 })));
    expect(backend.calls("runtime.OpenURL")).toEqual([["https://example.org/x"], ["https://example.org/x"]]);
  });

  it("asks for older pages while near the top, shows the loading line and ends the request after 10 s", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { root, emit, backend } = await openPage();
    await emit({ type: "history", room: "r1", before: "c1", messages: [{ id: "m5", text: "five" }] });
    expect(sent(backend, "olderHistory")).toEqual([{ type: "olderHistory", room: "r1", request: "c1" }]);
    expect(root.querySelector(".history-loading")?.textContent).toBe("Загружаем сообщения…");
    await step(() => vi.advanceTimersByTime(10_000));
    expect(root.querySelector(".history-loading")).toBeNull();
    expect(root.querySelector("#history")?.getAttribute("data-loading")).toBeNull();
    // A scroll asks again; the page answering it is put in front and the next is asked for.
    await step(() => root.querySelector("#history")!.dispatchEvent(new Event("scroll")));
    expect(sent(backend, "olderHistory")).toHaveLength(2);
    await emit({ type: "historyPage", room: "r1", requestedBefore: "c1", before: "c2", messages: [{ id: "m3", text: "three" }, { id: "m4", text: "four" }] });
    expect(texts(root)).toEqual(["three", "four", "five"]);
    expect(sent(backend, "olderHistory").at(-1)).toEqual({ type: "olderHistory", room: "r1", request: "c2" });
    // A stale answer for the old cursor is ignored.
    await emit({ type: "historyPage", room: "r1", requestedBefore: "c1", before: "", messages: [{ id: "m0", text: "zero" }] });
    expect(texts(root)).toEqual(["three", "four", "five"]);
    // An error for the request ends it.
    await emit({ type: "error", command: "olderHistory", text: "" });
    expect(root.querySelector(".history-loading")).toBeNull();
  });

  it("reads older local pages through the bridge", async () => {
    const { page, root, backend } = await openPage((method, args) => {
      if (method === "LocalHistory" && args[2] === "c1") return { type: "historyPage", messages: [{ id: "m1", text: "old" }] };
      return null;
    });
    await step(() => page.connection?.goOffline());
    page.state.localSession.value = "local-1";
    await step(() => page.session!.deliverLocal({ type: "history", room: "r1", before: "c1", messages: [{ id: "m2", text: "new" }] }));
    await step();
    expect(backend.calls("LocalHistory").at(-1)).toEqual(["local-1", "r1", "c1"]);
    expect(texts(root)).toEqual(["old", "new"]);
    expect(page.conversation.before.value).toBe("");
  });

  it("counts unread messages, drops the count on reading and sends read for the newest message", async () => {
    const { page, root, backend, emit } = await openPage();
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", text: "a" }] });
    // The page is not focused in jsdom: an incoming message counts as unread.
    await emit({ type: "message", room: "r1", message: { id: "m2", text: "b" } });
    expect(page.state.unread.value.get("r1")).toBe(1);
    await emit({ type: "message", room: "r1", message: { id: "m3", text: "c" }, unread: 7 });
    expect(page.state.unread.value.get("r1")).toBe(7);
    expect(sent(backend, "read")).toEqual([]);
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    await step(() => root.querySelector("#history")!.dispatchEvent(new Event("scroll")));
    expect(sent(backend, "read")).toEqual([{ type: "read", room: "r1", messageId: "m3" }]);
    // The same reading is not sent twice.
    await step(() => window.dispatchEvent(new Event("focus")));
    expect(sent(backend, "read")).toHaveLength(1);
    await emit({ type: "unread", room: "r1", unread: 0 });
    expect(page.state.unread.value.has("r1")).toBe(false);
  });

  it("holds reading back while away and sends it when the user is back", async () => {
    const { backend, emit } = await openPage();
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    await emit(state({ away: true, rooms: [{ id: "c1", name: "Канал", rooms: [{ id: "r1", name: "Общая", unread: 2 }] }] }));
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", text: "a" }] });
    expect(sent(backend, "read")).toEqual([]);
    await emit({ type: "desktopPresence", away: true, lastSeenAt: "" });
    expect(sent(backend, "read")).toEqual([]);
    await emit({ type: "desktopPresence", away: false, lastSeenAt: "" });
    expect(sent(backend, "read")).toEqual([{ type: "read", room: "r1", messageId: "m1" }]);
  });

  it("clears the list on a change of chat", async () => {
    const { page, root, emit } = await openPage();
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", text: "a" }] });
    page.conversation.selected.value = new Set(["m1"]);
    page.conversation.replyDraft.value = { messageId: "m1", chat: "r1" };
    await emit(state({ room: "dm-1" }));
    expect(texts(root)).toEqual([]);
    expect(page.conversation.selected.value.size).toBe(0);
    expect(page.conversation.replyDraft.value).toBeNull();
    // A late event of the old chat changes nothing.
    await emit({ type: "message", room: "r1", message: { id: "m9", text: "late" } });
    expect(texts(root)).toEqual([]);
  });
});

describe("message actions", () => {
  async function withMessages() {
    const opened = await openPage(clipboard);
    await opened.emit({
      type: "history",
      room: "r1",
      messages: [
        { id: "m1", name: "Аня", time: now(), text: "первое", reactions: { counts: { "🔥": 2 }, mine: "🔥", unseen: true } },
        { id: "m2", name: "Я", mine: true, time: now(), text: "второе" },
        { id: "m3", name: "Я", mine: true, time: now(), text: "третье" },
      ],
    });
    return opened;
  }

  const item = (root: Element, id: string) => root.querySelector<HTMLElement>(`#history .message[data-id="${id}"]`)!;

  it("opens the menu with the context menu key and Shift+F10 and lists the entries", async () => {
    const { root } = await withMessages();
    await step(() => item(root, "m2").dispatchEvent(new KeyboardEvent("keydown", { key: "F10", shiftKey: true, bubbles: true })));
    const menu = root.querySelector("#message-menu")!;
    expect(menu.querySelectorAll(".menu-reaction")).toHaveLength(30);
    expect([...menu.querySelectorAll("[role=menuitem]")].map((b) => b.textContent)).toEqual(["Ответить", "Переслать", "Выделить", "Редактировать", "Удалить сообщение"]);
    await step(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(root.querySelector("#message-menu")).toBeNull();
    await step(() => item(root, "m1").dispatchEvent(new KeyboardEvent("keydown", { key: "ContextMenu", bubbles: true })));
    expect(root.querySelector("#message-menu .menu-reaction.current")?.textContent).toBe("🔥");
  });

  it("sends reactions (the current one removes it) and marks an unseen bar seen once", async () => {
    const { root, backend } = await withMessages();
    expect(sent(backend, "viewReactions")).toEqual([{ type: "viewReactions", room: "r1", messageId: "m1" }]);
    expect(root.querySelector('.message[data-id="m1"] .reaction-count')?.textContent).toBe("2");
    await step(() => root.querySelector<HTMLElement>('.message[data-id="m1"] .reaction')!.click());
    expect(sent(backend, "setReaction").at(-1)).toEqual({ type: "setReaction", room: "r1", messageId: "m1", text: "" });
    await step(() => item(root, "m2").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
    const thumbs = [...root.querySelectorAll<HTMLElement>("#message-menu .menu-reaction")].find((b) => b.textContent === "👍")!;
    await step(() => thumbs.click());
    expect(sent(backend, "setReaction").at(-1)).toEqual({ type: "setReaction", room: "r1", messageId: "m2", text: "👍" });
    expect(sent(backend, "viewReactions")).toHaveLength(1);
  });

  it("sets the reply draft from the menu", async () => {
    const { page, root } = await withMessages();
    await step(() => item(root, "m1").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true })));
    const reply = [...root.querySelectorAll<HTMLElement>("#message-menu [role=menuitem]")].find((b) => b.textContent === "Ответить")!;
    await step(() => reply.click());
    expect(page.conversation.replyDraft.value).toEqual({ messageId: "m1", chat: "r1" });
  });

  it("selects with the box, toggles by click in the desktop shell, copies and clears", async () => {
    const { page, root, backend } = await withMessages();
    const box = item(root, "m3").querySelector<HTMLInputElement>(".select-box")!;
    await step(() => box.click());
    expect(root.querySelector(".selection-count")?.textContent).toBe("Выбрано: 1");
    await step(() => item(root, "m1").querySelector<HTMLElement>(".message-text")!.click());
    expect(root.querySelector(".selection-count")?.textContent).toBe("Выбрано: 2");
    expect(root.querySelector("#selection-delete")).toBeNull();
    await step(() => root.querySelector<HTMLElement>("#selection-copy")!.click());
    expect(backend.calls("runtime.ClipboardSetText")).toEqual([["Аня: первое\nЯ: третье"]]);
    expect(page.conversation.selected.value.size).toBe(0);
    await step(() => box.click());
    expect(root.querySelector("#selection-delete")).not.toBeNull();
    await step(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(root.querySelector("#selection-bar")).toBeNull();
  });

  it("says so when the clipboard refuses the selected messages and keeps the selection", async () => {
    const { page, root } = await withMessages();
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: () => Promise.reject(new Error("denied")) } });
    // The shell answers false: no clipboard of its own; the browser's refuses too.
    page.runtime.has = () => false;
    await step(() => item(root, "m3").querySelector<HTMLInputElement>(".select-box")!.click());
    await step(() => root.querySelector<HTMLElement>("#selection-copy")!.click());
    expect(root.querySelector("#notice")?.textContent).toBe("Не удалось скопировать сообщения");
    expect(page.conversation.selected.value.size).toBe(1);
  });

  it("deletes selected own messages for oneself one command at a time in display order", async () => {
    const { root, backend, emit } = await withMessages();
    await step(() => item(root, "m3").querySelector<HTMLInputElement>(".select-box")!.click());
    await step(() => item(root, "m2").querySelector<HTMLInputElement>(".select-box")!.click());
    await step(() => root.querySelector<HTMLElement>("#selection-delete")!.click());
    const dialog = root.querySelector("#message-delete-dialog")!;
    expect(dialog.querySelector("h2")?.textContent).toBe("Удалить выбранные сообщения (2)?");
    expect(dialog.querySelector(".dialog-description")?.textContent).toBe("У кого удалить?");
    await step(() => dialog.querySelector<HTMLElement>("#delete-self")!.click());
    expect(sent(backend, "deleteChatMessage")).toEqual([
      { type: "deleteChatMessage", room: "r1", messageId: "m2", selfOnly: true },
      { type: "deleteChatMessage", room: "r1", messageId: "m3", selfOnly: true },
    ]);
    await emit({ type: "messageDeleted", room: "r1", messageId: "m2" });
    expect(texts(root)).toEqual(["первое", "третье"]);
  });

  it("asks everyone-deletion for a moderator's choice of someone else's message", async () => {
    const { root, backend, emit } = await openPage();
    await emit(state({ channelChatModeration: true, rooms: [{ id: "c1", name: "Канал", permissions: ["deleteChatMessages"], rooms: [{ id: "r1", name: "Общая" }] }] }));
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", name: "Аня", text: "спам" }] });
    await step(() => item(root, "m1").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true })));
    const del = [...root.querySelectorAll<HTMLElement>("#message-menu [role=menuitem]")].find((b) => b.textContent === "Удалить сообщение")!;
    await step(() => del.click());
    const dialog = root.querySelector("#message-delete-dialog")!;
    expect(dialog.querySelector("h2")?.textContent).toBe("Удалить сообщение?");
    expect(dialog.querySelector(".dialog-description")?.textContent).toBe("Удаление затронет всех участников чата.");
    expect(dialog.querySelector("#delete-self")).toBeNull();
    await step(() => dialog.querySelector<HTMLElement>("#delete-all")!.click());
    expect(sent(backend, "deleteChatMessage")).toEqual([{ type: "deleteChatMessage", room: "r1", messageId: "m1" }]);
  });

  it("edits through the dialog, waits for the result and shows its error", async () => {
    const { page, root, backend, emit } = await withMessages();
    page.conversation.ui.editing.value = "m2";
    await step();
    const dialog = root.querySelector("#message-edit-dialog")!;
    expect(dialog.querySelector("h2")?.textContent).toBe("Редактировать сообщение");
    const area = dialog.querySelector<HTMLTextAreaElement>("textarea")!;
    expect(area.value).toBe("второе");
    await step(() => {
      area.value = "   ";
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await step(() => dialog.querySelector<HTMLElement>("button[type=submit]")!.click());
    expect(dialog.querySelector(".dialog-error")?.textContent).toBe("Сообщение должно содержать от 1 до 2000 символов");
    await step(() => {
      area.value = "исправлено";
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await step(() => dialog.querySelector<HTMLElement>("button[type=submit]")!.click());
    const [edit] = sent(backend, "editChatMessage");
    expect(edit).toMatchObject({ type: "editChatMessage", room: "r1", messageId: "m2", text: "исправлено", request: "0" });
    // Waiting: it cannot be cancelled.
    expect(root.querySelector("#message-edit-dialog .dialog-head .close")).toBeNull();
    await step(() => root.querySelector("#message-edit-dialog")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(root.querySelector("#message-edit-dialog")).not.toBeNull();
    await emit({ type: "messageEditResult", request: edit!.clientTag, error: "Сервер отказал" });
    expect(root.querySelector("#message-edit-dialog .dialog-error")?.textContent).toBe("Сервер отказал");
    await step(() => root.querySelector<HTMLElement>("#message-edit-dialog button[type=submit]")!.click());
    const second = sent(backend, "editChatMessage").at(-1)!;
    await emit({ type: "messageEditResult", request: second.clientTag, error: "" });
    expect(root.querySelector("#message-edit-dialog")).toBeNull();
  });

  it("refuses an edit two minutes and one second after sending", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-03-01T12:00:00Z"));
    const { page, root, backend, emit } = await openPage();
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", mine: true, time: "2026-03-01T12:00:00Z", text: "x" }] });
    page.conversation.ui.editing.value = "m1";
    await step();
    vi.setSystemTime(new Date("2026-03-01T12:02:01Z"));
    await step(() => root.querySelector<HTMLElement>("#message-edit-dialog button[type=submit]")!.click());
    expect(root.querySelector("#message-edit-dialog .dialog-error")?.textContent).toBe("Сообщение можно редактировать только в течение двух минут после отправки");
    expect(sent(backend, "editChatMessage")).toEqual([]);
  });

  it("reveals the first unread message for a notification and shows the scroll-to-end button", async () => {
    const { page, root, emit } = await openPage();
    await emit(state({ rooms: [{ id: "c1", name: "Канал", rooms: [{ id: "r1", name: "Общая", unread: 120 }] }] }));
    page.conversation.reveal.value = "firstUnread";
    await emit(state({ room: "dm-1" }));
    await emit(state({ room: "r1", rooms: [{ id: "c1", name: "Канал", rooms: [{ id: "r1", name: "Общая", unread: 120 }] }] }));
    await emit({ type: "history", room: "r1", readThrough: "m2", messages: [{ id: "m1" }, { id: "m2" }, { id: "m3" }] });
    expect(page.conversation.keepPosition.value).toBe(true);
    const button = root.querySelector<HTMLElement>("#scroll-end")!;
    expect(button.getAttribute("aria-label")).toBe("К последним сообщениям");
    expect(button.querySelector(".unread-badge")?.textContent).toBe("99+");
    await step(() => button.click());
    expect(page.conversation.keepPosition.value).toBe(false);
    expect(root.querySelector("#scroll-end")).toBeNull();
  });
});

describe("quotes, previews and stickers", () => {
  it("brings the quoted message into view, focuses it and tints it for 1.2 s", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { root, emit } = await openPage();
    await emit({
      type: "history",
      room: "r1",
      messages: [
        { id: "m1", name: "Аня", text: "исходное" },
        { id: "m2", name: "Борис", text: "ответ", replyTo: "m1", quote: { name: "Аня", kind: "", text: "исходное" } },
      ],
    });
    const source = root.querySelector<HTMLElement>('.message[data-id="m1"]')!;
    const scrolled: unknown[] = [];
    source.scrollIntoView = (arg?: boolean | ScrollIntoViewOptions) => void scrolled.push(arg);
    await step(() => root.querySelector<HTMLElement>('.message[data-id="m2"] button.quote')!.click());
    expect(scrolled).toEqual([{ block: "center", behavior: "smooth" }]);
    expect(document.activeElement).toBe(source);
    expect(source.classList.contains("flash")).toBe(true);
    await step(() => vi.advanceTimersByTime(1199));
    expect(source.classList.contains("flash")).toBe(true);
    await step(() => vi.advanceTimersByTime(1));
    expect(source.classList.contains("flash")).toBe(false);
  });

  it("draws a site card for a preview with a site, the title after the link without one, and only service preview images", async () => {
    const { root, emit } = await openPage();
    await emit({
      type: "history",
      room: "r1",
      messages: [
        { id: "m1", text: "https://news.example/a и ещё example.org", preview: { site: "Новости", title: "Заголовок", image: "https://mervik.example/ws/files/media/preview/QUJD", video: "v" } },
        { id: "m2", text: "see example.net", preview: { title: "Пример", image: "https://cdn.example/x.png" } },
        { id: "m3", text: "no links", preview: { site: "S", title: "T" } },
      ],
    });
    const first = root.querySelector('.message[data-id="m1"]')!;
    expect(first.querySelector(".site-card .site-name")?.textContent).toBe("Новости");
    expect(first.querySelector(".site-card .site-icon")?.textContent).toBe("Н");
    expect(first.querySelector(".site-card .site-title")?.textContent).toBe("Заголовок");
    expect(first.querySelector(".site-card")?.getAttribute("href")).toBe("https://news.example/a");
    const image = first.querySelector<HTMLImageElement>(".preview-media img")!;
    expect(image.getAttribute("src")).toMatch(/^\/media-preview\/image\?session=.+&url=https%3A%2F%2Fmervik\.example%2Fws%2Ffiles%2Fmedia%2Fpreview%2FQUJD$/);
    expect(first.querySelector(".play-mark")).not.toBeNull();
    await step(() => image.dispatchEvent(new Event("error")));
    expect(first.querySelector(".preview-media")).toBeNull();
    const second = root.querySelector('.message[data-id="m2"]')!;
    expect(second.querySelector(".message-link")?.textContent).toBe("example.net Пример");
    expect(second.querySelector(".link-preview")).toBeNull();
    expect(root.querySelector('.message[data-id="m3"] .link-preview')).toBeNull();
  });

  it("shows uploaded stickers from the sticker route and link stickers through the relay, with their failures", async () => {
    const { root, emit } = await openPage();
    await emit({
      type: "history",
      room: "r1",
      messages: [
        { id: "m1", sticker: true, stickerId: "a".repeat(24) },
        { id: "m2", sticker: true, text: "https://stickers.example/cat.png" },
      ],
    });
    const uploaded = root.querySelector<HTMLImageElement>('.message[data-id="m1"] .sticker img')!;
    expect(uploaded.getAttribute("src")).toMatch(new RegExp(`^/sticker-preview/${"a".repeat(24)}\\?session=.+&room=r1&message=m1$`));
    expect(root.querySelector('.message[data-id="m1"] .sticker.skeleton')).not.toBeNull();
    await step(() => uploaded.dispatchEvent(new Event("error")));
    expect(root.querySelector('.message[data-id="m1"] .sticker-failed')?.textContent).toBe("Стикер недоступен.");
    const linked = root.querySelector<HTMLImageElement>('.message[data-id="m2"] .link-sticker img')!;
    expect(linked.getAttribute("alt")).toBe("Открыть стикер");
    expect(linked.getAttribute("src")).toContain("/media-preview/image?");
    await step(() => linked.dispatchEvent(new Event("error")));
    expect(root.querySelector('.message[data-id="m2"] .message-link')?.textContent).toBe("https://stickers.example/cat.png");
  });

  it("plays a burst on the bar for reactionsUpdated with play", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { root, emit } = await openPage();
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", text: "x", reactions: { counts: { "👍": 1 } } }] });
    const bar = () => root.querySelector('.message[data-id="m1"] .reaction-bar')!;
    await emit({ type: "reactionsUpdated", room: "r1", messageId: "m1", reactions: { counts: { "👍": 2 } } });
    expect(bar().classList.contains("burst")).toBe(false);
    await emit({ type: "reactionsUpdated", room: "r1", messageId: "m1", reactions: { counts: { "👍": 3 } }, play: true });
    expect(bar().classList.contains("burst")).toBe(true);
    expect(bar().querySelector(".reaction-count")?.textContent).toBe("3");
    await step(() => vi.advanceTimersByTime(700));
    expect(bar().classList.contains("burst")).toBe(false);
  });

  it("hides counts in direct chats and leaves poll and attachment bodies to their modules", async () => {
    const { root, emit } = await openPage();
    await emit(state({ room: "dm-1" }));
    await emit({
      type: "history",
      room: "dm-1",
      messages: [
        { id: "m1", text: "x", reactions: { counts: { "😂": 3, "👍": 1 } } },
        { id: "m2", poll: { options: [{ text: "a" }] } },
      ],
    });
    expect([...root.querySelectorAll('.message[data-id="m1"] .reaction')].map((b) => b.textContent)).toEqual(["👍", "😂"]);
    expect(root.querySelector('.message[data-id="m2"] .poll-mount')).not.toBeNull();
    expect(root.querySelector('.message[data-id="m2"] .message-text')).toBeNull();
  });
});

describe("conditions and failures", () => {
  it("sends viewReactions only while online and not away, and again after a failed send", async () => {
    let failSend = true;
    const { page, backend, emit } = await openPage((method, args) => {
      if (method === "Send" && failSend && String(args[1]).includes("viewReactions")) throw "сбой";
      return null;
    });
    await emit(state({ away: true }));
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", text: "x", reactions: { counts: { "🔥": 1 }, unseen: true } }] });
    expect(sent(backend, "viewReactions")).toEqual([]);
    await emit(state({ away: false }));
    await step();
    expect(sent(backend, "viewReactions")).toHaveLength(1);
    expect(page.conversation.messages.value[0]!.reactions?.unseen).toBe(true);
    failSend = false;
    await step(() => window.dispatchEvent(new Event("focus")));
    expect(sent(backend, "viewReactions")).toHaveLength(2);
    expect(page.conversation.messages.value[0]!.reactions?.unseen).toBe(false);
    await step(() => window.dispatchEvent(new Event("focus")));
    expect(sent(backend, "viewReactions")).toHaveLength(2);
  });

  it("fails an edit without a reply after 10 s with the server's silence", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { page, root, emit } = await openPage();
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", mine: true, time: now(), text: "x" }] });
    page.conversation.ui.editing.value = "m1";
    await step();
    await step(() => root.querySelector<HTMLElement>("#message-edit-dialog button[type=submit]")!.click());
    expect(root.querySelector("#message-edit-dialog textarea")?.hasAttribute("disabled")).toBe(true);
    await step(() => vi.advanceTimersByTime(10_000));
    expect(root.querySelector("#message-edit-dialog .dialog-error")?.textContent).toBe("Сервер не ответил");
    expect(root.querySelector("#message-edit-dialog textarea")?.hasAttribute("disabled")).toBe(false);
  });

  it("stops a deletion run when the chat changes", async () => {
    const { page, backend, emit } = await openPage();
    await emit({
      type: "history",
      room: "r1",
      messages: [
        { id: "m1", mine: true, text: "a" },
        { id: "m2", mine: true, text: "b" },
      ],
    });
    backend.hold();
    const run = page.history.deleteMessages(new Set(["m2", "m1"]), false);
    await step();
    expect(sent(backend, "deleteChatMessage").map((c) => c.messageId)).toEqual(["m1"]);
    await emit(state({ room: "dm-1" }));
    backend.release();
    const outcome = await run;
    expect(outcome).toEqual({ sent: 1, stopped: true, error: "" });
    expect(sent(backend, "deleteChatMessage")).toHaveLength(1);
  });

  it("fails a deletion of a message that became undeletable", async () => {
    const { page, root, emit } = await openPage();
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", name: "Аня", text: "a" }] });
    const outcome = await page.history.deleteMessages(new Set(["m1"]), false);
    await step();
    expect(outcome.error).toBe("Недостаточно прав для удаления сообщения");
    expect(root.querySelector("#notice")?.textContent).toBe("Недостаточно прав для удаления сообщения");
  });

  it("reveals a file's message and says when it is no longer in the history", async () => {
    const { page, root, emit } = await openPage();
    await emit({ type: "history", room: "r1", attachmentId: "f1", messages: [{ id: "m1", attachment: { id: "f1", name: "a.txt" } }, { id: "m2" }] });
    expect(page.conversation.keepPosition.value).toBe(true);
    await emit({ type: "history", room: "r1", attachmentId: "f9", messages: [{ id: "m1" }] });
    expect(root.querySelector("#notice")?.textContent).toBe("Сообщение с файлом больше не хранится в истории чата");
  });
});

describe("notification position and local mode", () => {
  it("reveals the first unread message at once when the notified chat is already open", async () => {
    const { page, emit } = await openPage();
    await emit(state({ rooms: [{ id: "c1", name: "Канал", rooms: [{ id: "r1", name: "Общая", unread: 2 }] }] }));
    await emit({ type: "history", room: "r1", messages: [{ id: "m1" }, { id: "m2" }, { id: "m3", mine: true }, { id: "m4" }] });
    expect(page.conversation.keepPosition.value).toBe(false);
    page.conversation.reveal.value = "firstUnread";
    await step(() => page.openChat("r1"));
    expect(page.conversation.keepPosition.value).toBe(true);
    expect(page.conversation.reveal.value).toBeNull();
  });

  it("ends the local cursor when the live connection comes back", async () => {
    const { page, backend, emit } = await openPage();
    await step(() => page.connection?.goOffline());
    page.state.localSession.value = "local-1";
    backend.hold();
    await step(() => page.session!.deliverLocal({ type: "history", room: "r1", before: "c1", messages: [{ id: "m2", text: "new" }] }));
    expect(page.conversation.pendingHistory.value).toBe("c1");
    await emit(state());
    expect(page.conversation.pendingHistory.value).toBeNull();
    expect(page.conversation.before.value).toBe("");
    backend.release();
  });
});

describe("following the end", () => {
  // A history element with a fixed geometry: 100 px tall, `content` px of messages.
  function layOut(el: HTMLElement, content: { height: number }) {
    let top = 0;
    Object.defineProperty(el, "clientHeight", { configurable: true, get: () => 100 });
    Object.defineProperty(el, "scrollHeight", { configurable: true, get: () => content.height });
    Object.defineProperty(el, "scrollTop", {
      configurable: true,
      get: () => top,
      set: (v: number) => (top = Math.max(0, Math.min(v, content.height - 100))),
    });
  }

  it("follows new messages at the end, stays put above it, and always shows own messages", async () => {
    const { page, root, emit } = await openPage();
    const history = root.querySelector<HTMLElement>("#history")!;
    const content = { height: 1000 };
    layOut(history, content);
    await emit({ type: "history", room: "r1", messages: [{ id: "m1" }] });
    expect(history.scrollTop).toBe(900);
    expect(page.conversation.atEnd.value).toBe(true);
    expect(root.querySelector("#scroll-end")).toBeNull();

    history.scrollTop = 300;
    await step(() => history.dispatchEvent(new Event("scroll")));
    expect(page.conversation.atEnd.value).toBe(false);
    expect(root.querySelector("#scroll-end")).not.toBeNull();
    content.height = 1100;
    await emit({ type: "message", room: "r1", message: { id: "m2", text: "чужое" } });
    expect(history.scrollTop).toBe(300);
    content.height = 1200;
    await emit({ type: "message", room: "r1", message: { id: "m3", text: "своё", mine: true }, mine: true });
    expect(history.scrollTop).toBe(1100);
    expect(page.conversation.atEnd.value).toBe(true);
    content.height = 1300;
    await emit({ type: "message", room: "r1", message: { id: "m4", text: "ещё" } });
    expect(history.scrollTop).toBe(1200);
  });

  it("keeps a notification position instead of following until the user reaches the end", async () => {
    const { page, root, emit } = await openPage();
    const history = root.querySelector<HTMLElement>("#history")!;
    const content = { height: 1000 };
    layOut(history, content);
    page.conversation.reveal.value = "firstUnread";
    await emit(state({ room: "dm-1" }));
    await emit({ type: "history", room: "dm-1", readThrough: "m1", messages: [{ id: "m1" }, { id: "m2" }] });
    expect(page.conversation.keepPosition.value).toBe(true);
    const kept = history.scrollTop;
    content.height = 1100;
    await emit({ type: "message", room: "dm-1", message: { id: "m3" } });
    expect(history.scrollTop).toBe(kept);
    history.scrollTop = 1000;
    await step(() => history.dispatchEvent(new Event("scroll")));
    expect(page.conversation.keepPosition.value).toBe(false);
    content.height = 1200;
    await emit({ type: "message", room: "dm-1", message: { id: "m4" } });
    expect(history.scrollTop).toBe(1100);
  });
});


describe("the history's layout", () => {
  const minutesAgo = (n: number) => new Date(Date.now() - n * 60_000).toISOString();
  const yesterday = () => {
    const d = new Date();
    return new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1, 12).toISOString();
  };

  it("groups one author's consecutive messages and separates days", async () => {
    const { root, emit } = await openPage();
    await emit({
      type: "history",
      room: "r1",
      messages: [
        { id: "y1", author: "a", name: "Аня", time: yesterday(), text: "вчерашнее" },
        { id: "t1", author: "a", name: "Аня", time: minutesAgo(3), text: "раз" },
        { id: "t2", author: "a", name: "Аня", time: minutesAgo(2), text: "два", revision: 1 },
        { id: "t3", author: "me", name: "Я", mine: true, time: minutesAgo(2), text: "мой", receipt: "read" },
        { id: "t4", author: "me", name: "Я", mine: true, time: minutesAgo(1), text: "мой второй", receipt: "delivered" },
      ],
    });
    const rows = [...root.querySelectorAll<HTMLElement>("#history > .day-separator, #history > .message")];
    expect(rows.map((r) => (r.classList.contains("day-separator") ? `[${r.textContent}]` : `${r.dataset.id}${r.classList.contains("grouped") ? "+" : ""}`))).toEqual([
      "[Вчера]",
      "y1",
      "[Сегодня]",
      "t1",
      "t2+",
      "t3",
      "t4+",
    ]);
    const item = (id: string) => root.querySelector<HTMLElement>(`#history .message[data-id="${id}"]`)!;
    // The first of a group has the avatar and the header; the grouped ones keep their time (with
    // the full date as its tooltip), edited mark and receipt beside the text.
    expect(item("t1").querySelector(".avatar")).not.toBeNull();
    expect(item("t1").querySelector(".message-head .message-author")?.textContent).toBe("Аня");
    expect(item("t2").querySelector(".avatar")).toBeNull();
    expect(item("t2").querySelector(".message-author")).toBeNull();
    expect(item("t2").querySelector(".visually-hidden")?.textContent).toBe("Аня");
    expect(item("t1").querySelector(".visually-hidden")).toBeNull();
    const gutter = item("t2").querySelector("time.gutter-time")!;
    expect(gutter.textContent).toMatch(/^\d\d:\d\d$/);
    expect(gutter.getAttribute("title")).not.toBe("");
    expect(item("t2").querySelector(".message-meta .edited-mark")?.getAttribute("title")).toBe("Сообщение отредактировано");
    expect(item("t4").querySelector<HTMLImageElement>(".message-meta img.receipt")?.getAttribute("alt")).toBe("Доставлено");
    expect(item("t3").querySelector<HTMLImageElement>(".message-head img.receipt")?.getAttribute("alt")).toBe("Прочитано");
    // Every message still carries its selection box.
    expect(root.querySelectorAll("#history .message .select-box")).toHaveLength(5);
  });

  it("regroups when the message that opened a group is deleted", async () => {
    const { root, emit } = await openPage();
    await emit({
      type: "history",
      room: "r1",
      messages: [
        { id: "a1", author: "a", name: "Аня", time: minutesAgo(3), text: "раз" },
        { id: "a2", author: "a", name: "Аня", time: minutesAgo(2), text: "два" },
      ],
    });
    expect(root.querySelector('.message[data-id="a2"]')!.classList.contains("grouped")).toBe(true);
    await emit({ type: "messageDeleted", room: "r1", messageId: "a1" });
    const a2 = root.querySelector('.message[data-id="a2"]')!;
    expect(a2.classList.contains("grouped")).toBe(false);
    expect(a2.querySelector(".message-author")?.textContent).toBe("Аня");
    expect(root.querySelectorAll("#history .day-separator")).toHaveLength(1);
  });

  it("marks the history while something is selected, so every box shows", async () => {
    const { page, root, emit } = await openPage();
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", time: minutesAgo(1), text: "x" }] });
    const history = root.querySelector("#history")!;
    expect(history.classList.contains("selecting")).toBe(false);
    await step(() => page.conversation.toggleSelected("m1"));
    expect(history.classList.contains("selecting")).toBe(true);
    // The test page binds ConfigureDesktop: a click on a message toggles it, so it shows as clickable.
    expect(history.classList.contains("toggling")).toBe(true);
    await step(() => page.conversation.clearSelection());
    expect(history.classList.contains("selecting")).toBe(false);
  });

  it("shows boxes but no click toggling outside the desktop shell (selection for forwarding)", async () => {
    const { page, root, emit } = await openPage(() => null, kMethods.filter((m) => m !== "ConfigureDesktop"));
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", time: minutesAgo(1), text: "x" }] });
    await step(() => page.conversation.toggleSelected("m1"));
    const history = root.querySelector("#history")!;
    expect(history.classList.contains("selecting")).toBe(true);
    expect(history.classList.contains("toggling")).toBe(false);
    await step(() => root.querySelector<HTMLElement>('.message[data-id="m1"] .message-text')!.click());
    expect(page.conversation.selected.value.has("m1")).toBe(true);
  });

  it("puts the scroll-to-end button over the history, in the same frame", async () => {
    const { root, emit } = await openPage();
    const history = root.querySelector<HTMLElement>("#history")!;
    Object.defineProperty(history, "clientHeight", { configurable: true, get: () => 100 });
    Object.defineProperty(history, "scrollHeight", { configurable: true, get: () => 1000 });
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", time: minutesAgo(1), text: "x" }] });
    history.scrollTop = 300;
    await step(() => history.dispatchEvent(new Event("scroll")));
    const button = root.querySelector("#scroll-end")!;
    expect(button.parentElement).toBe(history.parentElement);
    expect(history.parentElement!.classList.contains("history-frame")).toBe(true);
  });

  it("moves the focus into the message menu and back to the message when it closes", async () => {
    const { root, emit } = await openPage();
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", time: minutesAgo(1), text: "x" }, { id: "m2", time: minutesAgo(1), text: "y" }] });
    const m2 = root.querySelector<HTMLElement>('.message[data-id="m2"]')!;
    m2.focus();
    await step(() => m2.dispatchEvent(new KeyboardEvent("keydown", { key: "ContextMenu", bubbles: true })));
    expect(root.querySelector("#message-menu")?.contains(document.activeElement)).toBe(true);
    await step(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(root.querySelector("#message-menu")).toBeNull();
    expect(document.activeElement).toBe(m2);
    // "Выделить" keeps the focus on the message too; "Ответить" moves it to the draft.
    await step(() => m2.dispatchEvent(new KeyboardEvent("keydown", { key: "F10", shiftKey: true, bubbles: true })));
    const entry = (label: string) => [...root.querySelectorAll<HTMLElement>("#message-menu [role=menuitem]")].find((b) => b.textContent === label)!;
    await step(() => entry("Выделить").click());
    expect(document.activeElement).toBe(m2);
    expect(root.querySelector(".selection-count")?.textContent).toBe("Выбрано: 1");
    await step(() => m2.dispatchEvent(new KeyboardEvent("keydown", { key: "F10", shiftKey: true, bubbles: true })));
    await step(() => entry("Ответить").click());
    expect(document.activeElement?.id).toBe("draft");
  });

  it("stays at the end when the history is resized, and leaves a position above the end alone", async () => {
    const observers: (() => void)[] = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(private readonly fn: () => void) {}
        observe() {
          observers.push(this.fn);
        }
        disconnect() {}
      },
    );
    try {
      const { root, emit } = await openPage();
      const history = root.querySelector<HTMLElement>("#history")!;
      let height = 100;
      let width = 300;
      let content = 1000;
      let top = 0;
      Object.defineProperty(history, "clientHeight", { configurable: true, get: () => height });
      Object.defineProperty(history, "clientWidth", { configurable: true, get: () => width });
      Object.defineProperty(history, "scrollHeight", { configurable: true, get: () => content });
      Object.defineProperty(history, "scrollTop", { configurable: true, get: () => top, set: (v: number) => (top = Math.max(0, Math.min(v, content - height))) });
      await emit({ type: "history", room: "r1", messages: [{ id: "m1", time: minutesAgo(1), text: "x" }] });
      expect(top).toBe(900);
      expect(observers.length).toBeGreaterThan(0);
      height = 60;
      await step(() => observers.forEach((f) => f()));
      expect(top).toBe(940);
      // A narrower history reflows taller; the scroll event that comes before the observer must
      // not count as leaving the end.
      width = 200;
      content = 1400;
      await step(() => history.dispatchEvent(new Event("scroll")));
      expect(top).toBe(1340);
      await step(() => observers.forEach((f) => f()));
      expect(top).toBe(1340);
      expect(root.querySelector("#scroll-end")).toBeNull();
      top = 100;
      await step(() => history.dispatchEvent(new Event("scroll")));
      height = 50;
      await step(() => observers.forEach((f) => f()));
      expect(top).toBe(100);
      expect(root.querySelector("#scroll-end")).not.toBeNull();
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("plays the burst only when the bar is inside the visible part of the history", async () => {
    const { root, emit } = await openPage();
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", text: "x", reactions: { counts: { "👍": 1 } } }] });
    const history = root.querySelector<HTMLElement>("#history")!;
    const bar = () => root.querySelector<HTMLElement>('.message[data-id="m1"] .reaction-bar')!;
    const rect = (top: number, height: number) => ({ top, bottom: top + height, height, left: 0, right: 100, width: 100, x: 0, y: top, toJSON: () => ({}) }) as DOMRect;
    history.getBoundingClientRect = () => rect(100, 400);
    let barTop = -200;
    bar().getBoundingClientRect = () => rect(barTop, 26);
    await emit({ type: "reactionsUpdated", room: "r1", messageId: "m1", reactions: { counts: { "👍": 2 } }, play: true });
    expect(bar().classList.contains("burst")).toBe(false);
    barTop = 300;
    await emit({ type: "reactionsUpdated", room: "r1", messageId: "m1", reactions: { counts: { "👍": 3 } }, play: true });
    expect(bar().classList.contains("burst")).toBe(true);
  });
});

describe("the message menu's place", () => {
  it("opens at the pointer, moved up and left as far as needed to stay inside the window", async () => {
    const { root, emit } = await openPage();
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", time: new Date().toISOString(), text: "x" }] });
    const original = HTMLElement.prototype.getBoundingClientRect;
    // The menu measures 260 × 400 in a 1000 × 700 window.
    HTMLElement.prototype.getBoundingClientRect = function (this: HTMLElement) {
      if (this.id === "message-menu") return { left: 0, top: 0, right: 260, bottom: 400, width: 260, height: 400, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
      return original.call(this);
    };
    vi.stubGlobal("innerWidth", 1000);
    vi.stubGlobal("innerHeight", 700);
    try {
      const open = async (x: number, y: number) => {
        await step(() => root.querySelector('.message[data-id="m1"]')!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: x, clientY: y })));
        const menu = root.querySelector<HTMLElement>("#message-menu")!;
        const place = [menu.style.left, menu.style.top];
        await step(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
        return place;
      };
      expect(await open(100, 120)).toEqual(["100px", "120px"]);
      expect(await open(900, 650)).toEqual(["732px", "292px"]);
      expect(await open(-5, 2)).toEqual(["8px", "8px"]);
    } finally {
      HTMLElement.prototype.getBoundingClientRect = original;
      vi.unstubAllGlobals();
    }
  });
});

describe("measuring while scrolling", () => {
  const minutesAgo = (n: number) => new Date(Date.now() - n * 60_000).toISOString();
  const rect = (top: number, height: number) => ({ top, bottom: top + height, height, left: 0, right: 100, width: 100, x: 0, y: top, toJSON: () => ({}) }) as DOMRect;

  // Every row of the history 50 px tall, one under the other; the view 100 px tall.
  function layOutRows(history: HTMLElement) {
    const proto = HTMLElement.prototype;
    const saved = ["offsetTop", "offsetHeight"].map((name) => [name, Object.getOwnPropertyDescriptor(proto, name)!] as const);
    Object.defineProperty(proto, "offsetTop", {
      configurable: true,
      get(this: HTMLElement) {
        return this.parentElement === history ? [...history.children].indexOf(this) * 50 : 0;
      },
    });
    Object.defineProperty(proto, "offsetHeight", { configurable: true, get: () => 50 });
    let top = 0;
    const height = () => history.children.length * 50;
    Object.defineProperty(history, "clientHeight", { configurable: true, get: () => 100 });
    Object.defineProperty(history, "scrollHeight", { configurable: true, get: height });
    Object.defineProperty(history, "scrollTop", { configurable: true, get: () => top, set: (v: number) => (top = Math.max(0, Math.min(v, height() - 100))) });
    return () => saved.forEach(([name, d]) => Object.defineProperty(proto, name, d));
  }

  const messages = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => ({ id: `m${from + i}`, time: minutesAgo(1), text: `t${from + i}` }));

  // Rows: the day separator, then the messages, then the pending entries' mount.
  it.each([
    { name: "a message at the top edge", scrolled: 120, first: "m11", after: 370 },
    { name: "the day separator at the top edge (the next message)", scrolled: 20, first: "m10", after: 270 },
  ])("keeps the first visible message in place when an older page is put in front: $name", async ({ scrolled, first, after }) => {
    const { root, emit, backend } = await openPage();
    const history = root.querySelector<HTMLElement>("#history")!;
    const restore = layOutRows(history);
    try {
      await emit({ type: "history", room: "r1", before: "c1", messages: messages(10, 20) });
      expect(history.scrollTop).toBe(500);
      expect(sent(backend, "olderHistory")).toEqual([]);
      history.scrollTop = scrolled;
      await step(() => history.dispatchEvent(new Event("scroll")));
      expect(sent(backend, "olderHistory")).toEqual([{ type: "olderHistory", room: "r1", request: "c1" }]);
      await emit({ type: "historyPage", room: "r1", requestedBefore: "c1", before: "", messages: messages(5, 10) });
      expect(texts(root)).toHaveLength(15);
      expect(history.scrollTop).toBe(after);
      const row = [...history.children].find((r) => (r as HTMLElement).dataset.id === first) as HTMLElement;
      expect(row.offsetTop - history.scrollTop).toBe((first === "m10" ? 50 : 100) - scrolled);
    } finally {
      restore();
    }
  });

  it("tries again only the unseen reaction bars the browser reported in view", async () => {
    const observed: { fn: (items: { isIntersecting: boolean }[]) => void; el: HTMLElement }[] = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(private readonly fn: (items: { isIntersecting: boolean }[]) => void) {}
        observe(el: HTMLElement) {
          observed.push({ fn: this.fn, el });
        }
        disconnect() {}
      },
    );
    const original = HTMLElement.prototype.getBoundingClientRect;
    // The history at 100…500 px, every bar far above it.
    HTMLElement.prototype.getBoundingClientRect = function (this: HTMLElement) {
      if (this.id === "history") return rect(100, 400);
      if (this.classList.contains("reaction-bar")) return rect(-500, 26);
      return original.call(this);
    };
    const report = async (id: string, inView: boolean) => {
      const entry = observed.filter((o) => o.el.dataset.message === id).at(-1)!;
      await step(() => entry.fn([{ isIntersecting: inView }]));
    };
    try {
      const { root, backend, emit } = await openPage();
      await emit(state({ away: true }));
      const unseen = { counts: { "🔥": 1 }, unseen: true };
      await emit({ type: "history", room: "r1", messages: [{ id: "m1", text: "x", reactions: unseen }, { id: "m2", text: "y", reactions: unseen }, { id: "m3", text: "z", reactions: unseen }] });
      await report("m1", true);
      await report("m3", true);
      await report("m3", false);
      expect(sent(backend, "viewReactions")).toEqual([]);
      await emit(state({ away: false }));
      await step(() => root.querySelector("#history")!.dispatchEvent(new Event("scroll")));
      expect(sent(backend, "viewReactions")).toEqual([{ type: "viewReactions", room: "r1", messageId: "m1" }]);
      await step(() => window.dispatchEvent(new Event("focus")));
      expect(sent(backend, "viewReactions")).toHaveLength(1);
      await report("m2", true);
      expect(sent(backend, "viewReactions").map((c) => c.messageId)).toEqual(["m1", "m2"]);
    } finally {
      HTMLElement.prototype.getBoundingClientRect = original;
      vi.unstubAllGlobals();
    }
  });
});

describe("a long history", () => {
  // A laid-out history 100 px tall: every row 50 px, the gaps as tall as their style says.
  function layOut(history: HTMLElement) {
    const proto = HTMLElement.prototype;
    const savedTop = Object.getOwnPropertyDescriptor(proto, "offsetTop")!;
    const heightOf = (el: Element) =>
      el.classList.contains("history-gap") ? parseFloat((el as HTMLElement).style.height) || 0 : el.classList.contains("message") || el.classList.contains("day-separator") ? 50 : 0;
    const topOf = (el: Element) => {
      let top = 0;
      for (const sibling of history.children) {
        if (sibling === el) break;
        top += heightOf(sibling);
      }
      return top;
    };
    const content = () => [...history.children].reduce((sum, el) => sum + heightOf(el), 0);
    let top = 0;
    const rect = (y: number, height: number) => ({ top: y, bottom: y + height, height, left: 0, right: 300, width: 300, x: 0, y, toJSON: () => ({}) }) as DOMRect;
    Object.defineProperty(proto, "offsetTop", {
      configurable: true,
      get(this: HTMLElement) {
        return this.parentElement === history ? topOf(this) : 0;
      },
    });
    Object.defineProperty(proto, "getBoundingClientRect", {
      configurable: true,
      value(this: HTMLElement) {
        if (this === history) return rect(0, 100);
        const row = this.parentElement === history ? this : this.closest<HTMLElement>("#history > *");
        return row && row.parentElement === history ? rect(topOf(row) - top, heightOf(row)) : rect(0, 0);
      },
    });
    Object.defineProperty(history, "clientHeight", { configurable: true, get: () => 100 });
    Object.defineProperty(history, "clientWidth", { configurable: true, get: () => 300 });
    Object.defineProperty(history, "scrollHeight", { configurable: true, get: content });
    Object.defineProperty(history, "scrollTop", { configurable: true, get: () => top, set: (v: number) => (top = Math.max(0, Math.min(v, content() - 100))) });
    return () => {
      Object.defineProperty(proto, "offsetTop", savedTop);
      delete (proto as { getBoundingClientRect?: unknown }).getBoundingClientRect;
    };
  }

  const drawnIds = (root: Element) => [...root.querySelectorAll<HTMLElement>("#history .message[data-id]")].map((m) => m.dataset.id!);
  const longHistory = (n: number) =>
    Array.from({ length: n }, (_, i) => ({
      id: `m${i}`,
      time: new Date(Date.now() - (n - i) * 1000).toISOString(),
      text: `t${i}`,
      ...(i === n - 1 ? { replyTo: "m0", quote: { name: "Аня", kind: "", text: "t0" } } : {}),
    }));

  // A picture that loads asks the history to keep its end; the user's scroll up may have moved
  // the view already while its event is still on its way. Whatever the order, the view ends where
  // the scroll alone puts it. A short step stays within the drawn rows, a long one lands in the
  // gap above them.
  it.each([40, 90, 400, 1500])("a scroll up of %i px whose event comes after content asked to keep the end stays where it went", async (px) => {
    const scrollUp = async (stickFirst: boolean) => {
      const { root, page, emit } = await openPage();
      const history = root.querySelector<HTMLElement>("#history")!;
      const restore = layOut(history);
      try {
        await emit({ type: "history", room: "r1", messages: longHistory(300) });
        history.scrollTop = history.scrollHeight;
        await step(() => history.dispatchEvent(new Event("scroll")));
        history.scrollTop -= px;
        if (stickFirst) await step(() => page.conversation.stick());
        await step(() => history.dispatchEvent(new Event("scroll")));
        const first = [...root.querySelectorAll<HTMLElement>("#history .message[data-id]")].find((m) => m.getBoundingClientRect().bottom > 0)!;
        const seen = { top: history.scrollTop, first: first.dataset.id, firstAt: first.getBoundingClientRect().top, atEnd: page.conversation.atEnd.value };
        // New content does not pull the view back either.
        await step(() => page.conversation.stick());
        return { ...seen, after: history.scrollTop };
      } finally {
        await act(() => render(null, root));
        restore();
      }
    };
    const alone = await scrollUp(false);
    expect(alone.atEnd).toBe(false);
    expect(alone.after).toBe(alone.top);
    expect(await scrollUp(true)).toEqual(alone);
  });

  it("draws only the rows near the view, follows the end and the scrolling, and brings a quoted message in", async () => {
    const { root, emit } = await openPage();
    const history = root.querySelector<HTMLElement>("#history")!;
    const restore = layOut(history);
    const scrollTo = (top: number) => {
      history.scrollTop = top;
      return step(() => history.dispatchEvent(new Event("scroll")));
    };
    // The first message whose row reaches below the view's top.
    const firstVisible = () => [...root.querySelectorAll<HTMLElement>("#history .message[data-id]")].find((m) => m.getBoundingClientRect().bottom > 0)?.dataset.id;
    try {
      await scrollTo(0);
      await emit({ type: "history", room: "r1", messages: longHistory(300) });
      const atEnd = drawnIds(root);
      expect(atEnd.length).toBeGreaterThan(0);
      expect(atEnd.length).toBeLessThan(20);
      expect(atEnd.at(-1)).toBe("m299");
      expect(history.scrollHeight - history.scrollTop - history.clientHeight).toBeLessThanOrEqual(60);

      // Scrolling up a little at a time, the rows drawn above the view replace their estimates
      // (24 px for these short grouped messages, 50 px drawn): the first visible message stays
      // where the scrolling put it.
      for (let i = 0; i < 30; i++) {
        history.scrollTop -= 90;
        const first = firstVisible()!;
        const at = root.querySelector<HTMLElement>(`.message[data-id="${first}"]`)!.getBoundingClientRect().top;
        await step(() => history.dispatchEvent(new Event("scroll")));
        expect(root.querySelector<HTMLElement>(`.message[data-id="${first}"]`)!.getBoundingClientRect().top).toBe(at);
      }
      // Far jumps reach the top.
      for (let i = 0; i < 20 && history.scrollTop > 0; i++) await scrollTo(history.scrollTop - 1500);
      expect(history.scrollTop).toBe(0);
      expect(drawnIds(root)[0]).toBe("m0");
      expect(firstVisible()).toBe("m0");
      expect(drawnIds(root)).not.toContain("m299");

      history.scrollTop = history.scrollHeight;
      await step(() => history.dispatchEvent(new Event("scroll")));
      expect(drawnIds(root)).not.toContain("m0");
      // The quote of the newest message brings its source from the top: drawn, focused, tinted.
      await step(() => root.querySelector<HTMLElement>('.message[data-id="m299"] button.quote')!.click());
      const source = root.querySelector<HTMLElement>('.message[data-id="m0"]');
      expect(source).not.toBeNull();
      expect(document.activeElement).toBe(source);
      expect(source!.classList.contains("flash")).toBe(true);
      // Focused, it stays drawn while the view is elsewhere.
      history.scrollTop = 150 * 50;
      await step(() => history.dispatchEvent(new Event("scroll")));
      expect(drawnIds(root)).toContain("m0");
      expect(drawnIds(root).length).toBeLessThan(20);
    } finally {
      // Unmounted before the layout goes, so no later frame draws the rows without it.
      await act(() => render(null, root));
      restore();
    }
  });
});
