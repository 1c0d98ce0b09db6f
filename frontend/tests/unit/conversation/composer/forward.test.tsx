// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Page } from "../../../../src/page";
import { channel, directChat, friend } from "../../../../src/protocol/records";
import { ForwardDialog, openForward } from "../../../../src/conversation/composer/forward";
import { filterTargets, forwardTargets } from "../../../../src/conversation/composer/forward_targets";
import { FakeBackend, settle } from "../../fake_backend";

const kMethods = ["Connect", "Accounts", "Send", "IsSecondaryWindow", "StorageAll", "StorageSet", "StorageRemove"];

const kFriends = [
  { id: "f-anna", friendId: "11111111", name: "Анна" },
  { id: "f-boris", friendId: "22222222", name: "Борис" },
  { id: "f-vera", friendId: "33333333", name: "Вера" },
  { id: "f-gleb", friendId: "44444444", name: "Глеб" },
  { id: "f-dina", friendId: "55555555", name: "Дина" },
];
const kDirects = [
  { id: "dm-anna", name: "Анна", friendId: "11111111", canWrite: true, lastMessage: 10 },
  { id: "dm-boris", name: "Борис", friendId: "22222222", canWrite: true, lastMessage: 30 },
  // Not writable, closed, and without messages: these friends have no recent writable chat.
  { id: "dm-vera", name: "Вера", friendId: "33333333", canWrite: false, lastMessage: 40 },
  { id: "dm-gleb", name: "Глеб", friendId: "44444444", canWrite: true, closed: true, lastMessage: 50 },
  { id: "dm-dina", name: "Дина", friendId: "55555555", canWrite: true, lastMessage: 0 },
  { id: "dm-0", name: "Mervik", friendId: "00000000", canWrite: true, service: true, lastMessage: 60 },
];
const kLimited = { defaultRoleId: "member", permissions: ["viewRoom", "sendMessages"] };
const kChannels = [
  {
    id: "c1",
    name: "Клуб",
    rooms: [
      { id: "r1", name: "Кино" },
      { id: "r2", name: "Книги", chatMutedUntil: "2999-01-01T00:00:00Z" },
      { id: "r3", name: "Закрытая", canEnter: false },
    ],
  },
  {
    id: "c2",
    name: "Работа",
    ...kLimited,
    permissionOverrides: { r5: { sendMessages: false } },
    rooms: [
      { id: "r4", name: "Общая" },
      { id: "r5", name: "Объявления" },
    ],
  },
];

let pages: Page[] = [];

afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  vi.useRealTimers();
  document.body.innerHTML = "";
  document.body.className = "";
});

async function step(fn: () => unknown = () => undefined) {
  await act(async () => {
    await fn();
    await settle();
  });
}

async function mounted(extra: Record<string, unknown> = {}) {
  const backend = new FakeBackend((m) => {
    if (m === "Accounts") return [{ id: "u1", name: "Я", active: true }];
    if (m === "StorageAll") return {};
    return null;
  }, kMethods);
  const page = new Page();
  pages.push(page);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<ForwardDialog page={page} />, root);
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
  });
  const attempt = backend.calls("Connect").at(-1)![0] as string;
  const base = {
    type: "state",
    subject: "u1",
    name: "Я",
    room: "",
    chatRoom: "r1",
    messageForwarding: true,
    directChats: kDirects,
    friends: kFriends,
    rooms: kChannels,
    ...extra,
  };
  const emit = (event: Record<string, unknown>) => step(() => backend.emit("mervik", attempt, event));
  const state = (more: Record<string, unknown> = {}) => emit({ ...base, ...more });
  await state();
  const sent = () =>
    backend
      .calls("Send")
      .map(([, text]) => JSON.parse(text as string) as Record<string, unknown>)
      .filter((c) => c.type === "forwardMessages");
  return { page, root, emit, state, sent };
}

function names(root: HTMLElement): string[] {
  return [...root.querySelectorAll("#forward-targets h3, #forward-targets .forward-target")].map((e) =>
    e.tagName === "H3" ? `# ${e.textContent}` : e.querySelector(".forward-name")!.textContent!,
  );
}

function button(root: HTMLElement, selector: string): HTMLButtonElement {
  return root.querySelector<HTMLButtonElement>(selector)!;
}

function target(root: HTMLElement, name: string): HTMLButtonElement {
  return [...root.querySelectorAll<HTMLButtonElement>(".forward-target")].find((b) => b.querySelector(".forward-name")?.textContent === name)!;
}

describe("forward targets", () => {
  const lists = () =>
    forwardTargets({
      friends: kFriends.map((f) => friend(f)!),
      directChats: kDirects.map((d) => directChat(d)!),
      pins: ["dm-anna"],
      channels: kChannels.map((c) => channel(c)!),
      source: (chat) => ({ chat, online: true, flags: { enabled: new Set(), directVoice: false, avatars: null, directChats: true, chatRoom: "", rosterRoom: null }, channels: kChannels.map((c) => channel(c)!), directChats: [], callId: "" }),
      now: Date.parse("2026-03-01T12:00:00Z"),
    });

  it("lists friends with a writable chat in the direct-chat order, then the other friends, then writable channels and rooms", () => {
    const l = lists();
    expect(l.chats.map((c) => [c.name, c.target])).toEqual([
      ["Анна", { friend: "f-anna" }],
      ["Борис", { friend: "f-boris" }],
    ]);
    expect(l.friends.map((c) => c.name)).toEqual(["Вера", "Глеб", "Дина"]);
    expect(l.channels.map((c) => [c.name, c.target])).toEqual([
      ["Клуб", { room: "c1" }],
      ["Кино", { room: "r1" }],
      ["Работа", { room: "c2" }],
      ["Общая", { room: "r4" }],
    ]);
  });

  it.each([
    { query: "БОР", chats: ["Борис"], friends: [], channels: [] },
    { query: "  ин ", chats: [], friends: ["Дина"], channels: ["Кино"] },
    { query: "работа", chats: [], friends: [], channels: ["Работа", "Общая"] },
    { query: "", chats: ["Анна", "Борис"], friends: ["Вера", "Глеб", "Дина"], channels: ["Клуб", "Кино", "Работа", "Общая"] },
  ])("search «$query»", ({ query, chats, friends, channels }) => {
    const l = filterTargets(lists(), query);
    expect([l.chats.map((c) => c.name), l.friends.map((c) => c.name), l.channels.map((c) => c.name)]).toEqual([chats, friends, channels]);
  });
});

describe("the forward dialog", () => {
  it("titles, tabs and the search over the lists", async () => {
    const { root, page } = await mounted();
    await step(() => openForward(page, ["m1"]));
    expect(root.querySelector("#forward-dialog-title")?.textContent).toBe("Переслать сообщение");
    expect(names(root)).toEqual(["Борис", "Анна", "# Друзья без чата", "Вера", "Глеб", "Дина"]);
    await step(() => button(root, "#forward-tab-channels").click());
    expect(names(root)).toEqual(["Клуб", "Кино", "Работа", "Общая"]);
    const search = root.querySelector<HTMLInputElement>("#forward-search")!;
    await step(() => {
      search.value = "кин";
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(names(root)).toEqual(["Кино"]);
    await step(() => page.outbox.forwarding.value = null);
    await step(() => openForward(page, ["m1", "m2"]));
    expect(root.querySelector("#forward-dialog-title")?.textContent).toBe("Переслать сообщения");
    // A new opening starts over.
    expect(root.querySelector<HTMLInputElement>("#forward-search")!.value).toBe("");
  });

  it("keyboard: Arrow Down in the search reaches the list, Enter picks and focuses «Переслать»", async () => {
    const { root, page, sent } = await mounted();
    await step(() => openForward(page, ["m1"]));
    const search = root.querySelector<HTMLInputElement>("#forward-search")!;
    search.focus();
    await step(() => search.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true })));
    expect(document.activeElement).toBe(target(root, "Борис"));
    await step(() => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true })));
    expect(document.activeElement).toBe(target(root, "Анна"));
    await step(() => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true })));
    const send = button(root, "#forward-send");
    expect(document.activeElement).toBe(send);
    expect(send.disabled).toBe(false);
    expect(sent()).toEqual([]);
  });

  it("a friend target sends «to» with the internal id; the reply closes the dialog, clears the selection and says so", async () => {
    const { root, page, sent, emit } = await mounted();
    await step(() => {
      page.conversation.chat.value = "r1";
      page.conversation.selected.value = new Set(["m1", "m2"]);
      openForward(page, ["m1", "m2"]);
    });
    await step(() => target(root, "Вера").click());
    await step(() => button(root, "#forward-send").click());
    expect(button(root, "#forward-send").textContent).toBe("Пересылаем…");
    const [command] = sent();
    expect(command).toMatchObject({ type: "forwardMessages", room: "r1", messageIds: ["m1", "m2"], to: "f-vera" });
    expect(command).not.toHaveProperty("targetRoomId");
    await emit({ type: "messagesForwarded", request: command!.clientTag, error: "" });
    expect(root.querySelector("#forward-dialog")).toBeNull();
    expect(page.conversation.selected.value.size).toBe(0);
    expect(page.notice.text.value).toBe("Сообщения пересланы");
  });

  it("a room target sends «targetRoomId»; an error stays in the dialog and a second try reuses the tag", async () => {
    const { root, page, sent, emit } = await mounted();
    await step(() => openForward(page, ["m1"]));
    await step(() => button(root, "#forward-tab-channels").click());
    await step(() => target(root, "Общая").click());
    await step(() => button(root, "#forward-send").click());
    const first = sent()[0]!;
    expect(first).toMatchObject({ targetRoomId: "r4", messageIds: ["m1"] });
    expect(first).not.toHaveProperty("to");
    await emit({ type: "messagesForwarded", request: first.clientTag, error: "Сообщение удалено" });
    expect(root.querySelector("#forward-dialog .dialog-error")?.textContent).toBe("Сообщение удалено");
    expect(button(root, "#forward-send").textContent).toBe("Переслать");
    await step(() => button(root, "#forward-send").click());
    expect(sent().map((c) => c.clientTag)).toEqual([first.clientTag, first.clientTag]);
    await emit({ type: "messagesForwarded", request: first.clientTag, error: "" });
    expect(page.notice.text.value).toBe("Сообщение переслано");
  });

  it("a target that is gone reloads the lists and says «Чат недоступен»", async () => {
    const { root, page, sent, state } = await mounted();
    await step(() => openForward(page, ["m1"]));
    await step(() => target(root, "Борис").click());
    await state({ friends: kFriends.filter((f) => f.id !== "f-boris"), directChats: kDirects.filter((d) => d.id !== "dm-boris") });
    await step(() => button(root, "#forward-send").click());
    expect(sent()).toEqual([]);
    expect(root.querySelector("#forward-dialog .dialog-error")?.textContent).toBe("Чат недоступен");
    expect(names(root)).not.toContain("Борис");
    expect(button(root, "#forward-send").disabled).toBe(true);
  });

  it("without a reply in 10 s the dialog shows «Сервер не ответил»", async () => {
    const { root, page, sent } = await mounted();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await step(() => openForward(page, ["m1"]));
    await step(() => target(root, "Анна").click());
    await step(() => button(root, "#forward-send").click());
    expect(sent()).toHaveLength(1);
    await step(() => vi.advanceTimersByTimeAsync(10_000));
    expect(root.querySelector("#forward-dialog .dialog-error")?.textContent).toBe("Сервер не ответил");
    expect(root.querySelector("#forward-dialog")).not.toBeNull();
  });
});
