// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { Page } from "../../../../src/page";
import { Composer, replyExcerpt } from "../../../../src/conversation/composer/composer";
import { PendingEntries } from "../../../../src/conversation/composer/pending";
import { FriendActivityLine } from "../../../../src/conversation/composer/activity_line";
import { chatSource, chatTitle, composerSetting, shortDateTime } from "../../../../src/conversation/composer/rules";
import { ClientState } from "../../../../src/state/client";
import { FakeBackend, settle } from "../../fake_backend";

const kMethods = ["Connect", "Accounts", "Send", "IsSecondaryWindow", "StorageAll", "StorageSet", "StorageRemove"];
const kDirect = { id: "dm-1", name: "Вера", friendId: "22222222", canWrite: true, lastMessage: 5 };
const kChannels = [{ id: "c1", name: "Клуб", rooms: [{ id: "r1", name: "Кино" }] }];

let pages: Page[] = [];

afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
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
  let failing = "";
  const backend = new FakeBackend((m) => {
    if (m === "Accounts") return [{ id: "u1", name: "Я", active: true }];
    if (m === "StorageAll") return {};
    if (m === "Send" && failing !== "") throw failing;
    return null;
  }, kMethods);
  const page = new Page();
  pages.push(page);
  const root = document.createElement("div");
  document.body.appendChild(root);
  const View = () => (
    <>
      <PendingEntries page={page} chat={page.state.chat.value} />
      <FriendActivityLine page={page} chat={page.state.chat.value} />
      <Composer page={page} />
    </>
  );
  await act(async () => {
    render(<View />, root);
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
  });
  const attempt = backend.calls("Connect").at(-1)![0] as string;
  const base = { type: "state", subject: "u1", name: "Я", room: "", chatRoom: "dm-1", directChats: [kDirect], rooms: kChannels, ...extra };
  const emit = (event: Record<string, unknown>) => step(() => backend.emit("mervik", attempt, event));
  const state = (more: Record<string, unknown> = {}) => emit({ ...base, ...more });
  await state();
  const sent = (type: string) =>
    backend
      .calls("Send")
      .map(([, text]) => JSON.parse(text as string) as Record<string, unknown>)
      .filter((c) => c.type === type);
  return { page, root, backend, emit, state, sent, failSends: (text: string) => (failing = text) };
}

function draft(root: HTMLElement): HTMLTextAreaElement {
  return root.querySelector<HTMLTextAreaElement>("#draft")!;
}

function type(root: HTMLElement, value: string) {
  const area = draft(root);
  area.value = value;
  area.dispatchEvent(new Event("input", { bubbles: true }));
}

function key(root: HTMLElement, name: string, shiftKey = false) {
  draft(root).dispatchEvent(new KeyboardEvent("keydown", { key: name, shiftKey, bubbles: true, cancelable: true }));
}

describe("when writing is allowed", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  const later = "2026-03-01T15:30:00Z";
  const limited = { defaultRoleId: "member", permissions: ["viewRoom"] };
  const table: { name: string; state: Record<string, unknown>; online?: boolean; allowed: boolean; placeholder: string; restriction?: string; closed?: string }[] = [
    { name: "a writable direct chat", state: { chatRoom: "dm-1" }, allowed: true, placeholder: "Написать в «Вера»…" },
    { name: "a room", state: { chatRoom: "r1" }, allowed: true, placeholder: "Написать в «Кино»…" },
    { name: "offline", state: { chatRoom: "r1" }, online: false, allowed: false, placeholder: "Написать в «Кино»…" },
    {
      name: "a direct chat with someone who is no longer a friend",
      state: { chatRoom: "dm-1", directChats: [{ ...kDirect, canWrite: false }] },
      allowed: false,
      placeholder: "Написать в «Вера»…",
      closed: "Отправлять личные сообщения могут только друзья.",
    },
    {
      name: "the service account's chat",
      state: { chatRoom: "dm-0", directChats: [{ id: "dm-0", name: "Mervik", canWrite: false, service: true }] },
      allowed: false,
      placeholder: "Написать в «Mervik»…",
      closed: "Ответы на сообщения Mervik отключены.",
    },
    {
      name: "a restriction in the room",
      state: { chatRoom: "r1", rooms: [{ id: "c1", name: "Клуб", rooms: [{ id: "r1", name: "Кино", chatMutedUntil: later }] }] },
      allowed: false,
      placeholder: "Отправка сообщений запрещена",
      restriction: "Отправка сообщений запрещена до " + shortDateTime(new Date(later)),
    },
    {
      name: "a restriction that has ended",
      state: { chatRoom: "r1", rooms: [{ id: "c1", name: "Клуб", chatMutedUntil: "2026-03-01T11:00:00Z", rooms: [{ id: "r1", name: "Кино" }] }] },
      allowed: true,
      placeholder: "Написать в «Кино»…",
    },
    {
      name: "no sendMessages permission",
      state: { chatRoom: "c1", rooms: [{ id: "c1", name: "Клуб", ...limited, rooms: [] }] },
      allowed: false,
      placeholder: "Отправка сообщений запрещена",
    },
    {
      name: "sendMessages granted by the room",
      state: { chatRoom: "r1", rooms: [{ id: "c1", name: "Клуб", ...limited, permissionOverrides: { r1: { sendMessages: true } }, rooms: [{ id: "r1", name: "Кино" }] }] },
      allowed: true,
      placeholder: "Написать в «Кино»…",
    },
    { name: "no open chat", state: { chatRoom: "" }, allowed: false, placeholder: "Написать в «»…" },
  ];

  it.each(table)("$name", ({ state, online, allowed, placeholder, restriction, closed }) => {
    const client = new ClientState({ get: () => undefined, set: () => undefined, remove: () => undefined });
    client.apply({ type: "state", subject: "u1", room: "", directChats: [kDirect], rooms: kChannels, ...state }, online === false);
    const setting = composerSetting(chatSource(client), chatTitle(client, client.chat.value), now);
    expect(setting).toEqual({ allowed, placeholder, restriction: restriction ?? "", closed: closed ?? "" });
  });
});

describe("the composer", () => {
  it("Enter sends the whole untrimmed draft and clears it; Shift+Enter and a blank draft send nothing", async () => {
    const { root, sent, page } = await mounted();
    expect(draft(root).placeholder).toBe("Написать в «Вера»…");
    const button = root.querySelector<HTMLButtonElement>("#send-button")!;
    await step(() => type(root, "   \n "));
    expect(button.disabled).toBe(true);
    await step(() => key(root, "Enter"));
    expect(sent("message")).toEqual([]);
    await step(() => type(root, "  привет\nмир  "));
    expect(button.disabled).toBe(false);
    await step(() => key(root, "Enter", true));
    expect(sent("message")).toEqual([]);
    await step(() => key(root, "Enter"));
    expect(sent("message").map((c) => c.text)).toEqual(["  привет\nмир  "]);
    expect(draft(root).value).toBe("");
    expect(page.state.drafts.has("dm-1")).toBe(false);
    await step(() => type(root, "кнопкой"));
    await step(() => button.click());
    expect(sent("message").map((c) => c.text)).toEqual(["  привет\nмир  ", "кнопкой"]);
  });

  it("holds at most 2,000 characters", async () => {
    const { root, sent } = await mounted();
    expect(draft(root).maxLength).toBe(2000);
    await step(() => type(root, "я".repeat(2005)));
    expect(draft(root).value).toHaveLength(2000);
    await step(() => key(root, "Enter"));
    expect(sent("message")[0]!.text).toBe("я".repeat(2000));
  });

  it("keeps a draft per chat", async () => {
    const { root, state, page } = await mounted();
    await step(() => type(root, "для Веры"));
    await state({ chatRoom: "r1" });
    expect(draft(root).value).toBe("");
    expect(draft(root).placeholder).toBe("Написать в «Кино»…");
    await step(() => type(root, "для кино"));
    await state({ chatRoom: "dm-1" });
    expect(draft(root).value).toBe("для Веры");
    expect(page.state.drafts.get("r1")).toBe("для кино");
  });

  it("disables the draft, the emoji and the send button when writing is not allowed", async () => {
    const { root, emit } = await mounted();
    await step(() => type(root, "текст"));
    await emit({ type: "offline" });
    for (const id of ["#draft", "#emoji-button", "#send-button"]) expect(root.querySelector<HTMLButtonElement>(id)!.disabled).toBe(true);
  });

  it("hides itself in a direct chat one may not write to", async () => {
    const { root, state } = await mounted();
    await state({ directChats: [{ ...kDirect, canWrite: false }] });
    expect(root.querySelector("#composer")).toBeNull();
    expect(root.querySelector("#composer-closed")?.textContent).toBe("Отправлять личные сообщения могут только друзья.");
  });

  it("shows the reply draft, sends it with the next message and drops it; Escape drops it too", async () => {
    const { root, page, sent } = await mounted({ messageReplies: true });
    await step(() => {
      page.conversation.messages.value = [{ ...blankMessage(), id: "m5", name: "Вера", text: "Идём в кино?" }];
      page.conversation.replyDraft.value = { messageId: "m5", chat: "dm-1" };
    });
    expect(root.querySelector("#reply-draft")?.textContent).toContain("Вера");
    expect(root.querySelector("#reply-draft")?.textContent).toContain("Идём в кино?");
    expect(document.activeElement).toBe(draft(root));
    await step(() => type(root, "да"));
    await step(() => key(root, "Enter"));
    expect(sent("message")).toEqual([{ type: "message", room: "dm-1", text: "да", replyTo: "m5" }]);
    expect(page.conversation.replyDraft.value).toBeNull();
    expect(root.querySelector("#reply-draft")).toBeNull();

    await step(() => (page.conversation.replyDraft.value = { messageId: "m5", chat: "dm-1" }));
    await step(() => key(root, "Escape"));
    expect(page.conversation.replyDraft.value).toBeNull();
    await step(() => (page.conversation.replyDraft.value = { messageId: "m5", chat: "dm-1" }));
    await step(() => root.querySelector<HTMLButtonElement>(".reply-draft-cancel")!.click());
    expect(page.conversation.replyDraft.value).toBeNull();
    // A replied message that is not loaded reads as unavailable.
    await step(() => (page.conversation.replyDraft.value = { messageId: "gone", chat: "dm-1" }));
    expect(root.querySelector("#reply-draft .reply-draft-text")?.textContent).toBe("Исходное сообщение недоступно");
    await step(() => (page.conversation.replyDraft.value = null));
    // A reply draft of another chat is neither shown nor sent.
    await step(() => (page.conversation.replyDraft.value = { messageId: "x", chat: "r1" }));
    expect(root.querySelector("#reply-draft")).toBeNull();
    await step(() => type(root, "ещё"));
    await step(() => key(root, "Enter"));
    expect(sent("message").at(-1)).toEqual({ type: "message", room: "dm-1", text: "ещё" });
  });

  it("the emoji picker is an activity of the direct chat, stopped when the chat changes", async () => {
    const { root, sent, state } = await mounted({ directActivity: true });
    await step(() => root.querySelector<HTMLButtonElement>("#emoji-button")!.click());
    expect(sent("directActivity")).toEqual([{ type: "directActivity", room: "dm-1", activity: "emoji" }]);
    await state({ chatRoom: "r1" });
    await step();
    expect(sent("directActivity")).toEqual([
      { type: "directActivity", room: "dm-1", activity: "emoji" },
      { type: "directActivity", room: "dm-1", activity: "" },
    ]);
  });

  it("input made by code does not count as typing", async () => {
    const { root, sent } = await mounted({ directActivity: true });
    await step(() => type(root, "скрипт"));
    expect(sent("directActivity")).toEqual([]);
  });

  it("shows the friend's activity of the open direct chat", async () => {
    const { root, emit } = await mounted({ directActivity: true });
    await emit({ type: "directActivity", room: "dm-1", activity: "typing", ttlMs: 5000 });
    expect(root.querySelector(".friend-activity")?.textContent).toBe("печатает");
    expect(root.querySelectorAll(".typing-dots span")).toHaveLength(3);
    await emit({ type: "directActivity", room: "dm-1", activity: "file", ttlMs: 5000 });
    expect(root.querySelector(".friend-activity")?.textContent).toBe("выбирает файл");
    await emit({ type: "directActivity", room: "dm-1", activity: "", ttlMs: 0 });
    expect(root.querySelector(".friend-activity")).toBeNull();
  });
});

describe("the reply draft's excerpt", () => {
  it.each([
    { message: { text: "просто текст" }, want: "просто текст" },
    { message: { sticker: true, text: "https://example.test/s.webp" }, want: "Стикер" },
    { message: { stickerId: "s1" }, want: "Стикер" },
    { message: { poll: { options: [], anonymous: false, myChoice: undefined }, text: "Куда идём?" }, want: "Опрос · Куда идём?" },
    { message: { attachment: { id: "f1", name: "отчёт.pdf" } }, want: "Файл · отчёт.pdf" },
    { message: { attachment: { id: "f2", name: "Кружочек.mervik.mp4" } }, want: "Кружочек" },
  ])("$want", ({ message, want }) => {
    expect(replyExcerpt({ ...blankMessage(), ...message })).toBe(want);
  });
});

describe("pending entries", () => {
  it("show the queue's statuses, a failure with retry keeping the tag, and removal", async () => {
    const { root, page, backend, sent, failSends } = await mounted();
    backend.hold();
    failSends("Сбой записи");
    await step(() => {
      page.outbox.sendText("dm-1", "первое");
      page.outbox.sendText("dm-1", "второе");
      page.outbox.sendText("r1", "в другой чат");
    });
    const rows = () => [...root.querySelectorAll(".pending-message")].map((r) => [r.querySelector(".pending-text")?.textContent, r.querySelector(".pending-state")?.textContent]);
    expect(rows()).toEqual([
      ["первое", "Отправка…"],
      ["второе", "В очереди"],
    ]);
    await step(() => backend.release());
    await step();
    expect(rows()).toEqual([
      ["первое", "Не отправлено"],
      ["второе", "Не отправлено"],
    ]);
    const first = root.querySelector<HTMLElement>(".pending-message")!;
    expect(first.querySelector(".pending-reason")?.textContent).toBe("Сбой записи");
    const tag = first.dataset.tag!;

    failSends("");
    await step(() => first.querySelector<HTMLButtonElement>(".pending-retry")!.click());
    await step();
    expect(rows()).toEqual([["второе", "Не отправлено"]]);
    const retried = sent("message").filter((c) => c.text === "первое");
    expect(retried).toHaveLength(2);
    expect(page.outbox.entries.value.has(tag)).toBe(false);

    await step(() => root.querySelector<HTMLButtonElement>(".pending-remove")!.click());
    expect(rows()).toEqual([]);
    // The other chat's entry is still there.
    expect(page.outbox.forChat("r1")).toHaveLength(1);
  });

  it("with receipts a retry sends the same client tag", async () => {
    const { root, page, sent, emit } = await mounted({ messageReceipts: true });
    await step(() => void page.outbox.sendText("dm-1", "раз"));
    const tag = root.querySelector<HTMLElement>(".pending-message")!.dataset.tag!;
    await emit({ type: "error", command: "message", text: "Сервер не подтвердил отправку", clientTag: tag });
    expect(root.querySelector(".pending-reason")?.textContent).toBe("Сервер не подтвердил отправку");
    await step(() => root.querySelector<HTMLButtonElement>(".pending-retry")!.click());
    expect(sent("message").map((c) => c.clientTag)).toEqual([tag, tag]);
    expect(root.querySelector(".pending-state")?.textContent).toBe("Отправка…");
  });
});

function blankMessage() {
  return {
    id: "",
    author: "",
    name: "",
    friendId: "",
    time: "2026-03-01T12:00:00Z",
    text: "",
    mine: false,
    revision: 0,
    receipt: undefined,
    clientTag: "",
    replyTo: "",
    quote: null,
    forwardedFrom: undefined,
    attachment: null,
    sticker: false,
    stickerId: "",
    poll: null,
    reactions: null,
    preview: null,
  };
}
