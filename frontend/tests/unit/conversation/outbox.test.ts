// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { statusText, type PendingEntry } from "../../../src/conversation/outbox";
import { Page } from "../../../src/page";
import { FakeBackend, settle } from "../fake_backend";

const kMethods = ["Connect", "Accounts", "Send", "IsSecondaryWindow", "StorageAll", "StorageSet", "StorageRemove"];

const kDirect = { id: "dm-1", name: "Вера", friendId: "22222222", canWrite: true, lastMessage: 5 };
const kChannels = [{ id: "c1", name: "Клуб", rooms: [{ id: "r1", name: "Кино" }] }];

interface Started {
  page: Page;
  backend: FakeBackend;
  attempt: string;
  // Makes "Send" fail with `text` ("" lets it succeed again).
  failSends: (text: string) => void;
  state: (extra?: Record<string, unknown>) => Promise<void>;
  emit: (event: Record<string, unknown>) => Promise<void>;
}

let pages: Page[] = [];

async function online(flags: Record<string, unknown> = {}, chat = "dm-1"): Promise<Started> {
  let failing = "";
  const backend = new FakeBackend((m) => {
    if (m === "Accounts") return [{ id: "u1", name: "Я", active: true }];
    if (m === "StorageAll") return {};
    if (m === "Send" && failing !== "") throw failing;
    return null;
  }, kMethods);
  const page = new Page();
  pages.push(page);
  await page.start(() => Promise.resolve(backend.bridge));
  await settle();
  const attempt = backend.calls("Connect").at(-1)![0] as string;
  const base = { type: "state", subject: "u1", name: "Я", room: "", chatRoom: chat, directChats: [kDirect], rooms: kChannels, friends: [], ...flags };
  const emit = async (event: Record<string, unknown>) => {
    backend.emit("mervik", attempt, event);
    await settle();
  };
  const started: Started = {
    page,
    backend,
    attempt,
    failSends: (text) => (failing = text),
    state: (extra = {}) => emit({ ...base, ...extra }),
    emit,
  };
  await started.state();
  return started;
}

// The commands written through "Send", decoded.
function sent(backend: FakeBackend, type?: string): Record<string, unknown>[] {
  const all = backend.calls("Send").map(([, text]) => JSON.parse(text as string) as Record<string, unknown>);
  return type === undefined ? all : all.filter((c) => c.type === type);
}

function entry(page: Page, tag: string): PendingEntry | undefined {
  return page.outbox.entries.value.get(tag);
}

function statuses(page: Page): string[] {
  return [...page.outbox.entries.value.values()].map((e) => statusText(e) + (e.error !== "" ? ` (${e.error})` : ""));
}

afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  vi.useRealTimers();
  document.body.innerHTML = "";
  document.body.className = "";
});

describe("the send queue", () => {
  it("runs one job at a time in the order the sends were started", async () => {
    const { page, backend } = await online();
    backend.hold();
    page.outbox.sendText("dm-1", "  один  ");
    page.outbox.sendText("dm-1", "два");
    page.outbox.sendSticker("dm-1", { stickerId: "s1" });
    page.outbox.sendText("dm-1", "три");
    await settle();
    expect(sent(backend).map((c) => c.text ?? c.stickerId)).toEqual(["  один  "]);
    expect(statuses(page)).toEqual(["Отправка…", "В очереди", "В очереди"]);
    // Each answer lets exactly the next job out.
    for (const want of [["  один  ", "два"], ["  один  ", "два", "s1"], ["  один  ", "два", "s1", "три"]]) {
      backend.release();
      backend.hold();
      await settle();
      await settle();
      expect(sent(backend).map((c) => c.text ?? c.stickerId)).toEqual(want);
    }
    backend.release();
    await settle();
    await settle();
    expect(page.outbox.entries.value.size).toBe(0);
    expect(sent(backend, "message").every((c) => !("clientTag" in c))).toBe(true);
  });

  it("a job whose chat is no longer writable when its turn comes is not sent", async () => {
    const s = await online();
    s.backend.hold();
    s.page.outbox.sendText("dm-1", "первое");
    const tag = s.page.outbox.sendText("dm-1", "второе");
    s.page.outbox.sendPoll("dm-1", { question: "?", options: ["a", "b"], anonymous: false });
    await settle();
    // The friendship ended while the first send was on its way.
    await s.state({ directChats: [{ ...kDirect, canWrite: false }] });
    s.backend.release();
    await settle();
    await settle();
    expect(sent(s.backend).map((c) => c.text ?? c.type)).toEqual(["первое"]);
    expect(entry(s.page, tag)).toMatchObject({ status: "failed", error: "Отправка в этот чат недоступна" });
    expect(s.page.notice.text.value).toBe("Отправка в этот чат недоступна");
  });
});

describe("pending text messages", () => {
  it("without receipts a message is done when Send succeeds, and a failed Send keeps it with its reason", async () => {
    const s = await online();
    const tag = s.page.outbox.sendText("dm-1", "привет", "m7");
    // The queue was idle: its turn came at once.
    expect(entry(s.page, tag)).toMatchObject({ status: "sending", chat: "dm-1", replyTo: "m7" });
    await settle();
    await settle();
    expect(entry(s.page, tag)).toBeUndefined();
    expect(sent(s.backend, "message")).toEqual([{ type: "message", room: "dm-1", text: "привет", replyTo: "m7" }]);

    s.failSends("Сервер занят");
    const failed = s.page.outbox.sendText("dm-1", "ещё");
    await settle();
    await settle();
    expect(entry(s.page, failed)).toMatchObject({ status: "failed", error: "Сервер занят" });
    expect(statusText(entry(s.page, failed)!)).toBe("Не отправлено");
  });

  it("with receipts a message is done only when its echo arrives, by message or history", async () => {
    const s = await online({ messageReceipts: true });
    const first = s.page.outbox.sendText("dm-1", "раз");
    const second = s.page.outbox.sendText("dm-1", "два");
    await settle();
    await settle();
    const written = sent(s.backend, "message");
    expect(written.map((c) => c.clientTag)).toEqual([first]);
    expect(entry(s.page, first)?.status).toBe("sending");
    // The queue waits for the acknowledgement before the next message goes out.
    expect(entry(s.page, second)?.status).toBe("queued");
    await s.emit({ type: "message", room: "dm-1", message: { id: "m1", text: "раз", mine: true, clientTag: first } });
    await settle();
    expect(entry(s.page, first)).toBeUndefined();
    expect(sent(s.backend, "message").map((c) => c.clientTag)).toEqual([first, second]);
    await s.emit({ type: "history", room: "dm-1", messages: [{ id: "m2", text: "два", mine: true, clientTag: second }] });
    expect(s.page.outbox.entries.value.size).toBe(0);
  });

  it("an echo of someone else's message with the same tag does not settle the entry", async () => {
    const s = await online({ messageReceipts: true });
    const tag = s.page.outbox.sendText("dm-1", "раз");
    await settle();
    await s.emit({ type: "message", room: "dm-1", message: { id: "m1", text: "раз", mine: false, clientTag: tag } });
    expect(entry(s.page, tag)?.status).toBe("sending");
  });

  it("fails after 10 s without an acknowledgement, and a retry keeps the client tag", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const s = await online({ messageReceipts: true });
    const tag = s.page.outbox.sendText("dm-1", "алло");
    await settle();
    await vi.advanceTimersByTimeAsync(9_999);
    expect(entry(s.page, tag)?.status).toBe("sending");
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(entry(s.page, tag)).toMatchObject({ status: "failed", error: "Сервер не подтвердил отправку" });

    // Behind another message the retry waits for its turn.
    s.backend.hold();
    const other = s.page.outbox.sendText("dm-1", "другое");
    s.page.outbox.retry(tag);
    expect(entry(s.page, tag)?.status).toBe("queued");
    await s.emit({ type: "message", room: "dm-1", message: { id: "m0", text: "другое", mine: true, clientTag: other } });
    s.backend.release();
    await settle();
    await settle();
    expect(entry(s.page, tag)?.status).toBe("sending");
    expect(sent(s.backend, "message").map((c) => c.clientTag)).toEqual([tag, other, tag]);
    await s.emit({ type: "message", room: "dm-1", message: { id: "m1", text: "алло", mine: true, clientTag: tag } });
    expect(entry(s.page, tag)).toBeUndefined();
  });

  it("an error carrying the tag fails the entry with its text, or the generic text when empty", async () => {
    const s = await online({ messageReceipts: true });
    const a = s.page.outbox.sendText("dm-1", "a");
    await settle();
    await s.emit({ type: "error", command: "message", text: "Слишком часто", clientTag: a });
    await settle();
    expect(entry(s.page, a)).toMatchObject({ status: "failed", error: "Слишком часто" });
    const b = s.page.outbox.sendText("dm-1", "b");
    await settle();
    await settle();
    await s.emit({ type: "error", command: "message", text: "", clientTag: b });
    await settle();
    expect(entry(s.page, b)).toMatchObject({ status: "failed", error: "Не удалось отправить сообщение" });
  });

  it("a late echo of a failed entry removes it: the server has the message", async () => {
    const s = await online({ messageReceipts: true });
    const tag = s.page.outbox.sendText("dm-1", "a");
    await settle();
    await s.emit({ type: "error", command: "message", text: "сбой", clientTag: tag });
    expect(entry(s.page, tag)?.status).toBe("failed");
    await s.emit({ type: "message", room: "dm-1", message: { id: "m1", text: "a", mine: true, clientTag: tag } });
    expect(entry(s.page, tag)).toBeUndefined();
  });

  it("removing an entry while it is sending keeps it removed", async () => {
    const s = await online();
    s.backend.hold();
    const tag = s.page.outbox.sendText("dm-1", "a");
    await settle();
    s.page.outbox.remove(tag);
    s.failSends("сбой");
    s.backend.release();
    await settle();
    expect(entry(s.page, tag)).toBeUndefined();
  });

  it("without a chat nothing is queued", async () => {
    const s = await online();
    expect(s.page.outbox.sendText("", "куда?")).toBe("");
    await settle();
    expect(s.page.outbox.entries.value.size).toBe(0);
    expect(sent(s.backend, "message")).toEqual([]);
  });

  it("entries of other chats stay in the map", async () => {
    const s = await online();
    s.backend.hold();
    const here = s.page.outbox.sendText("dm-1", "здесь");
    const there = s.page.outbox.sendText("r1", "там");
    expect(s.page.outbox.forChat("dm-1").map((e) => e.tag)).toEqual([here]);
    expect(s.page.outbox.forChat("r1").map((e) => e.tag)).toEqual([there]);
  });
});

describe("connection and account changes", () => {
  it("going offline fails every waiting and sending entry, and a later retry fails at once", async () => {
    const s = await online({ messageReceipts: true });
    s.backend.hold();
    const a = s.page.outbox.sendText("dm-1", "a");
    const b = s.page.outbox.sendText("dm-1", "b");
    await settle();
    await s.emit({ type: "offline" });
    s.backend.release();
    await settle();
    await settle();
    expect(statuses(s.page)).toEqual(["Не отправлено (Нет соединения с сервером)", "Не отправлено (Нет соединения с сервером)"]);
    s.page.outbox.retry(b);
    await settle();
    await settle();
    expect(entry(s.page, b)).toMatchObject({ status: "failed", error: "Нет соединения с сервером" });
    expect(sent(s.backend, "message").map((c) => c.clientTag)).toEqual([a]);
  });

  it("signing out removes every entry and abandons waiting jobs", async () => {
    const s = await online();
    s.backend.hold();
    s.page.outbox.sendText("dm-1", "a");
    s.page.outbox.sendText("dm-1", "b");
    s.page.outbox.sendText("r1", "c");
    await settle();
    s.page.resetSignedOut();
    expect(s.page.outbox.entries.value.size).toBe(0);
    s.backend.release();
    await settle();
    await settle();
    expect(sent(s.backend, "message").map((c) => c.text)).toEqual(["a"]);
    expect(s.page.outbox.entries.value.size).toBe(0);
  });
});

describe("forwarding through the queue", () => {
  it.each([
    { target: { friend: "f2" }, want: { to: "f2" } },
    { target: { room: "r1" }, want: { targetRoomId: "r1" } },
  ])("sends $want and resolves with the reply", async ({ target, want }) => {
    const s = await online({ messageForwarding: true });
    const outcome = s.page.outbox.forward("dm-1", ["m1", "m2"], target, "a".repeat(24));
    await settle();
    await settle();
    expect(sent(s.backend, "forwardMessages")).toEqual([{ type: "forwardMessages", room: "dm-1", messageIds: ["m1", "m2"], clientTag: "a".repeat(24), ...want }]);
    await s.emit({ type: "messagesForwarded", request: "a".repeat(24), error: "" });
    await expect(outcome).resolves.toEqual({ ok: true, error: "" });
  });

  it("waits behind a text message and passes the reply's error on", async () => {
    const s = await online({ messageForwarding: true });
    s.backend.hold();
    s.page.outbox.sendText("dm-1", "сначала");
    const outcome = s.page.outbox.forward("dm-1", ["m1"], { friend: "f2" }, "b".repeat(24));
    await settle();
    expect(sent(s.backend).map((c) => c.type)).toEqual(["message"]);
    s.backend.release();
    await settle();
    await settle();
    expect(sent(s.backend).map((c) => c.type)).toEqual(["message", "forwardMessages"]);
    await s.emit({ type: "messagesForwarded", request: "b".repeat(24), error: "Нельзя" });
    await expect(outcome).resolves.toEqual({ ok: false, error: "Нельзя" });
  });

  it("a forward waiting when the page signs out ends with the sign-out text", async () => {
    const s = await online({ messageForwarding: true });
    s.backend.hold();
    s.page.outbox.sendText("dm-1", "сначала");
    const outcome = s.page.outbox.forward("dm-1", ["m1"], { friend: "f2" }, "c".repeat(24));
    await settle();
    s.page.resetSignedOut();
    await expect(outcome).resolves.toEqual({ ok: false, error: "Вы вышли из аккаунта" });
  });
});

describe("stickers and polls", () => {
  it("a failed sticker or poll becomes a notice", async () => {
    const s = await online({ polls: true });
    s.failSends("Стикер не найден");
    s.page.outbox.sendSticker("r1", { link: "https://example.test/s.webp", packId: "p1" }, "m3");
    await settle();
    await settle();
    expect(s.page.notice.text.value).toBe("Стикер не найден");
    expect(sent(s.backend)).toEqual([{ type: "message", room: "r1", sticker: true, text: "https://example.test/s.webp", stickerPackId: "p1", replyTo: "m3" }]);
    s.failSends("");
    s.page.outbox.sendPoll("dm-1", { question: "Когда?", options: ["сегодня", "завтра"], anonymous: false });
    await settle();
    await settle();
    // Polls are not created in direct chats.
    expect(s.page.notice.text.value).toBe("Сервер не поддерживает эту функцию");
  });
});
