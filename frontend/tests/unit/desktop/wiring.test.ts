// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { Desktop } from "../../../src/desktop/install";
import type { TaskbarPlan } from "../../../src/desktop/taskbar";
import { Page } from "../../../src/page";
import { FakeBackend, settle } from "../fake_backend";

const kBase = ["Connect", "Accounts", "SwitchAccount", "LocalHistory", "Send", "NotifyActivity", "DismissCallNotifications"];

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) {
    p.desktop.dispose();
    p.dispose();
  }
  pages = [];
  vi.restoreAllMocks();
  document.body.innerHTML = "";
  document.body.className = "";
});

async function start(methods: string[], handler: (m: string, args: unknown[]) => unknown = () => null) {
  const backend = new FakeBackend((m, args) => {
    if (m === "Accounts") return [{ id: "u1", name: "Я", active: true }];
    if (m === "LocalHistory") throw "нет истории";
    return handler(m, args);
  }, methods);
  const page = new Page();
  pages.push(page);
  await page.start(() => Promise.resolve(backend.bridge));
  await settle();
  const attempt = () => backend.calls("Connect").at(-1)![0] as string;
  const emit = async (event: Record<string, unknown>) => {
    backend.emit("mervik", attempt(), event);
    await settle();
  };
  return { page, backend, attempt, emit };
}

const baseState = (extra: Record<string, unknown> = {}) => ({
  type: "state",
  subject: "u1",
  name: "Я",
  friendId: "12345678",
  room: "",
  directChats: [{ id: "dm-1", name: "Алиса", friendId: "11111111", lastMessage: 1 }],
  rooms: [{ id: "k1", name: "Клуб", rooms: [{ id: "r1", name: "Общая" }] }],
  ...extra,
});

const message = (room: string, extra: Record<string, unknown> = {}) => ({
  type: "message",
  room,
  message: { id: "m" + Math.random(), name: "Алиса", text: "привет", ...extra },
});

function notifications(backend: FakeBackend) {
  return backend.calls("NotifyActivity");
}

function sentCommands(backend: FakeBackend) {
  return backend.calls("Send").map(([, text]) => JSON.parse(text as string) as Record<string, unknown>);
}

describe("message notifications", () => {
  it("are off without ConfigureDesktop", async () => {
    const { backend, emit } = await start(kBase);
    await emit(baseState());
    await emit(message("dm-1"));
    expect(notifications(backend)).toEqual([]);
    expect(backend.calls("ConfigureDesktop")).toEqual([]);
  });

  it("follow the chat rules with ConfigureDesktop", async () => {
    const { page, backend, emit } = await start([...kBase, "ConfigureDesktop"]);
    await emit(baseState({ room: "r1" }));
    expect(backend.calls("ConfigureDesktop")).toEqual([[true, false]]);
    await emit(message("dm-1"));
    await emit(message("dm-1", { mine: true }));
    await emit(message("k1"));
    await emit(message("r1", { name: "Борис", sticker: true, text: "" }));
    expect(notifications(backend)).toEqual([
      ["Алиса", "привет", false, '["u1","dm-1"]', ""],
      ["Клуб / Общая", "Борис: Стикер", false, '["u1","r1"]', ""],
    ]);
    // Reading the open chat at its end: only in the background.
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    page.conversation.atEnd.value = true;
    await emit(message("r1"));
    expect(notifications(backend).at(-1)?.[2]).toBe(true);
    page.conversation.atEnd.value = false;
    await emit(message("r1"));
    expect(notifications(backend).at(-1)?.[2]).toBe(false);
    // A later state of the same account configures nothing again.
    await emit(baseState({ room: "r1" }));
    expect(backend.calls("ConfigureDesktop")).toHaveLength(1);
  });

  it("respect the preference and the privacy choice", async () => {
    const { page, backend, emit } = await start([...kBase, "ConfigureDesktop"]);
    page.storage!.set("mervik.preferences.u1", { notifications: false, minimizeToTray: true });
    await emit(baseState());
    expect(backend.calls("ConfigureDesktop")).toEqual([[false, true]]);
    await emit(message("dm-1"));
    expect(notifications(backend)).toEqual([]);
    page.storage!.set("mervik.preferences.u1", { notifications: true });
    page.storage!.set("mervik.notificationPrivacy", "hideMessage");
    await emit(message("dm-1"));
    page.storage!.set("mervik.streamerMode", true);
    await emit(message("dm-1"));
    expect(notifications(backend).map((n) => [n[0], n[1]])).toEqual([
      ["Алиса", "Новое сообщение"],
      ["Новое сообщение", "Откройте Mervik для просмотра."],
    ]);
  });
});

describe("call notifications", () => {
  const ringing = { id: "c1", inviteId: "i1", name: "Алиса" };

  it("are keyed by attempt and call, dismissed when the call stops ringing, and answered once", async () => {
    const { backend, emit, attempt } = await start([...kBase, "ConfigureDesktop"]);
    await emit(baseState({ incoming: [ringing] }));
    const key = JSON.stringify([attempt(), "c1", "i1"]);
    expect(notifications(backend)).toEqual([["Входящий звонок", "Алиса", false, "", key]]);
    // The same call in the next state rings no more.
    await emit(baseState({ incoming: [ringing] }));
    expect(notifications(backend)).toHaveLength(1);

    backend.emit("mervik-call-response", JSON.stringify([attempt(), "c9", "i9"]), true);
    await settle();
    expect(sentCommands(backend)).toEqual([]);
    backend.emit("mervik-call-response", key, true);
    backend.emit("mervik-call-response", key, false);
    await settle();
    expect(sentCommands(backend)).toEqual([{ type: "acceptCall", room: "c1", inviteId: "i1" }]);
  });

  it("declines from the notification and does nothing once the call left the list", async () => {
    const { backend, emit, attempt } = await start([...kBase, "ConfigureDesktop"]);
    await emit(baseState({ incoming: [ringing, { id: "c2", inviteId: "", name: "Борис" }] }));
    const first = JSON.stringify([attempt(), "c1", "i1"]);
    const second = JSON.stringify([attempt(), "c2", ""]);
    backend.emit("mervik-call-response", second, false);
    await settle();
    await emit(baseState({ incoming: [] }));
    expect(backend.calls("DismissCallNotifications")).toEqual([[[first]]]);
    backend.emit("mervik-call-response", first, true);
    await settle();
    expect(sentCommands(backend)).toEqual([{ type: "declineCall", room: "c2", inviteId: "" }]);
  });

  it("are dismissed when the connection ends", async () => {
    const { backend, emit, attempt } = await start([...kBase, "ConfigureDesktop"]);
    await emit(baseState({ incoming: [ringing] }));
    const key = JSON.stringify([attempt(), "c1", "i1"]);
    await emit({ type: "offline" });
    expect(backend.calls("DismissCallNotifications")).toEqual([[[key]]]);
  });
});

describe("social notifications", () => {
  it("compare with the previous state of the same account only", async () => {
    const { backend, emit } = await start([...kBase, "ConfigureDesktop"]);
    await emit(baseState({ requests: [{ id: "q1", friendId: "22222222", name: "Глеб" }] }));
    expect(notifications(backend)).toEqual([]);
    await emit(
      baseState({
        requests: [{ id: "q1", friendId: "22222222", name: "Глеб" }, { id: "q2", friendId: "33333333", name: "Ева" }],
        rooms: [{ id: "k1", name: "Клуб" }, { id: "k2", name: "Новый" }],
      }),
    );
    expect(notifications(backend).map((n) => [n[0], n[1]])).toEqual([
      ["Приглашение в канал", "Новый"],
      ["Заявка в друзья", "Ева"],
    ]);
  });
});

describe("notification clicks", () => {
  it("open the chat online, remember it offline, and ignore other accounts", async () => {
    const { page, backend, emit } = await start([...kBase, "ConfigureDesktop"]);
    await emit(baseState());
    backend.emit("mervik-notification-chat", JSON.stringify(["u2", "dm-1"]));
    backend.emit("mervik-notification-chat", "garbage");
    await settle();
    expect(sentCommands(backend)).toEqual([]);
    expect(page.conversation.reveal.value).toBeNull();
    backend.emit("mervik-notification-chat", JSON.stringify(["u1", "dm-1"]));
    await settle();
    expect(sentCommands(backend)).toEqual([{ type: "join", room: "dm-1" }]);
    expect(page.conversation.reveal.value).toBe("firstUnread");

    await emit({ type: "offline" });
    backend.emit("mervik-notification-chat", JSON.stringify(["u1", "r1"]));
    await settle();
    expect(page.notificationChat).toEqual({ account: "u1", chat: "r1" });
    expect(sentCommands(backend)).toHaveLength(1);
  });
});

describe("moderation notices", () => {
  it("queue every notice and notify the lifted or new restrictions in the background", async () => {
    const { page, backend, emit } = await start([...kBase, "ConfigureDesktop"]);
    await emit(baseState());
    const muted = { type: "chatMuted", room: "r1", channelName: "Клуб", roomName: "Общая", at: "2026-12-20T10:00:00Z", until: "2026-12-20T18:00:00Z" };
    await emit(muted);
    await emit(muted);
    await emit({ type: "voiceMuted", channelName: "Клуб", roomName: "", at: "2026-12-20T10:01:00Z", until: "2026-12-20T11:00:00Z" });
    await emit({ type: "voiceUnmuted", channelName: "Клуб", roomName: "", at: "2026-12-20T11:00:00Z", reason: "expired" });
    const queue = page.desktop.moderation.notices.value;
    expect(queue.map((n) => n.title)).toEqual(["Отправка сообщений запрещена", "Микрофон заглушён", "Ограничение микрофона снято"]);
    expect(queue[0]?.until).toBe("2026-12-20T18:00:00Z");
    expect(notifications(backend)).toEqual([
      ["Отправка сообщений запрещена", "В комнате «Общая» канала «Клуб» вы можете читать чат. Отправка сообщений запрещена на 8 часов.", true, "", ""],
      ["Ограничение микрофона снято", "Истёк срок ограничения в канале «Клуб».", true, "", ""],
    ]);
  });

  it("takes the server's removal from air into the same queue, and forgets the queue at sign-out", async () => {
    const { page, emit } = await start([...kBase, "ConfigureDesktop"]);
    await emit(baseState());
    await emit({ type: "error", command: "voice", reason: "removed", text: "Вас отключили", roomName: "Эфир", at: "2026-12-20T10:00:00Z" });
    expect(page.desktop.moderation.notices.value.map((n) => [n.title, n.description])).toEqual([
      ["Вас отключили", "Вы отключены от эфира «Эфир». Вы можете подключиться снова."],
    ]);
    page.resetSignedOut();
    await settle();
    expect(page.desktop.moderation.notices.value).toEqual([]);
  });
});

describe("a queued restart", () => {
  const kUpdates = [...kBase, "UpdateVersion", "UpdateState", "CheckForUpdate", "ApplyUpdate"];
  const onAir = { rooms: [{ id: "k1", name: "Клуб", voiceMembers: [{ friendId: "12345678", name: "Я" }] }], room: "k1" };

  it.each([
    { name: "a call", busy: { call: { id: "call-1", name: "Созвон" } } },
    { name: "air in the own room", busy: onAir },
    { name: "a voice session of the voice module", busy: null },
  ])("waits for the end of $name", async ({ busy }) => {
    const { page, backend, emit } = await start(kUpdates, (m) => (m === "UpdateVersion" ? "1.0.0" : m === "UpdateState" ? { ready: "", restart: "" } : m === "CheckForUpdate" ? "" : null));
    const desktop = page.desktop;
    if (busy) await emit(baseState(busy));
    else desktop.voiceActive.value = true;
    backend.emit("mervik-update-state", { ready: "1.1.0", restart: "queued" });
    await settle();
    expect(desktop.updates.railText.value).toBe("1.1.0 · После эфира");
    expect(backend.calls("ApplyUpdate")).toEqual([]);
    if (busy) await emit(baseState());
    else desktop.voiceActive.value = false;
    await settle();
    expect(backend.calls("ApplyUpdate")).toEqual([[]]);
  });

  it("does not count air on another device", async () => {
    const { backend, emit } = await start(kUpdates, (m) => (m === "UpdateVersion" ? "1.0.0" : m === "UpdateState" ? { ready: "", restart: "" } : ""));
    await emit(baseState({ ...onAir, remoteVoice: { id: "v1", room: "k1" } }));
    backend.emit("mervik-update-state", { ready: "1.1.0", restart: "queued" });
    await settle();
    expect(backend.calls("ApplyUpdate")).toEqual([[]]);
  });
});

describe("the taskbar avatar of the page", () => {
  it("follows the own name and avatar image, and stops at sign-out", async () => {
    const backend = new FakeBackend((m) => {
      if (m === "Accounts") return [{ id: "u1", name: "Я", active: true }];
      if (m === "LocalHistory") throw "нет истории";
      return null;
    }, [...kBase, "SetTaskbarAvatar"]);
    const page = new Page();
    pages.push(page);
    const plans: TaskbarPlan[] = [];
    page.desktop = new Desktop(page, {
        load: async (src) => ({ image: src, width: 64, height: 48 }),
        render: async (plan, image) => {
          plans.push(plan);
          return `png(${plan.text.value},${image === null ? "" : String(image)})`;
        },
      });
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
    const emit = async (event: Record<string, unknown>) => {
      backend.emit("mervik", backend.calls("Connect").at(-1)![0], event);
      await settle();
    };
    await emit(baseState({ name: "Анна Петрова", avatars: { "12345678": "key-1" } }));
    await emit({ type: "avatar", key: "key-1", image: "SU1H" });
    await emit(baseState({ name: "Анна Петрова", avatars: { "12345678": "key-1" } }));
    await emit(baseState({ name: "Анна", avatars: { "12345678": "key-1" } }));
    // The account start resets the page first, which clears the taskbar avatar.
    expect(backend.calls("SetTaskbarAvatar")).toEqual([
      ["", ""],
      ["Анна Петрова", "png(АП,)"],
      ["Анна Петрова", "png(АП,data:image/jpeg;base64,SU1H)"],
      ["Анна", "png(А,data:image/jpeg;base64,SU1H)"],
    ]);
    expect(plans[1]?.image).toEqual({ sx: 8, sy: 0, sw: 48, sh: 48, dx: 1, dy: 1, dw: 30, dh: 30 });
    page.resetSignedOut();
    await settle();
    expect(backend.calls("SetTaskbarAvatar").at(-1)).toEqual(["", ""]);
    // The same account again draws again.
    await page.connect();
    await settle();
    await emit(baseState({ name: "Анна", avatars: { "12345678": "key-1" } }));
    expect(backend.calls("SetTaskbarAvatar")).toHaveLength(6);
    expect(backend.calls("SetTaskbarAvatar").at(-1)).toEqual(["Анна", "png(А,)"]);
  });
});
