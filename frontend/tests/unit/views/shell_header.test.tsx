// @vitest-environment jsdom
import { options, render, type VNode } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "../../../src/app";
import { Page } from "../../../src/page";
import { kNetwork } from "../../../src/state/connection";
import { FakeBackend, settle } from "../fake_backend";

const kMethods = ["Connect", "Accounts", "Send", "StorageAll", "StorageSet", "StorageRemove"];

const kState = {
  type: "state",
  subject: "u1",
  name: "Я",
  room: "",
  rooms: [{ id: "c1", name: "Клуб", rooms: [{ id: "r1", name: "Кино" }] }],
  friends: [
    { id: "f1", friendId: "11111111", name: "Алиса", online: true },
    { id: "f2", friendId: "22222222", name: "Борис" },
  ],
  directChats: [
    { id: "dm-1", name: "Алиса", friendId: "11111111", canWrite: true, lastMessage: 2000 },
    { id: "dm-2", name: "Борис", friendId: "22222222", canWrite: true, lastMessage: 1000 },
  ],
};

async function online() {
  const backend = new FakeBackend((m) => (m === "Accounts" ? [{ id: "u1", name: "Я", active: true }] : m === "StorageAll" ? {} : null), kMethods);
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
  const emit = (event: Record<string, unknown>) =>
    act(async () => {
      backend.emit("mervik", attempt, event);
      await settle();
    });
  await emit(kState);
  return { page, root, emit };
}

async function step(fn: () => void) {
  await act(async () => {
    fn();
    await settle();
  });
}

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  document.body.innerHTML = "";
});

describe("the header", () => {
  it("names the open chat, its presence line and its message count", async () => {
    const { root, emit } = await online();
    const text = (sel: string) => root.querySelector(sel)?.textContent ?? null;
    // The friends view: no count, no presence line.
    expect(text("#heading-name")).toBe("Друзья");
    expect(root.querySelector("#chat-total")).toBeNull();
    expect(root.querySelector("#chat-presence")).toBeNull();

    await emit({ ...kState, room: "r1" });
    expect(text("#heading-name")).toBe("Клуб");
    expect(text("#heading-room")).toBe("Кино");
    // Channels have no presence line.
    expect(root.querySelector("#chat-presence")).toBeNull();
    await emit({ type: "history", room: "r1", messages: [{ id: "m1", name: "Алиса", time: "2026-01-02T09:05:00Z", text: "привет" }] });
    const total = root.querySelector<HTMLElement>("#chat-total")!;
    expect(total.textContent).toBe("1");
    // What the bare number counts, for the pointer and the screen reader.
    expect(total.title).toBe("Загружено сообщений: 1");
    expect(total.getAttribute("aria-label")).toBe("Загружено сообщений: 1");

    // A direct chat: the friend's presence under the name, coloured while the friend is online.
    await emit({ ...kState, room: "dm-1" });
    expect(text("#heading-name")).toBe("Алиса");
    expect(root.querySelector("#heading-room")).toBeNull();
    const presence = root.querySelector("#chat-presence")!;
    expect(presence.textContent).toBe("В сети");
    expect(presence.classList.contains("online")).toBe(true);
    expect(presence.closest(".heading-block")).not.toBeNull();

    await emit({ ...kState, room: "dm-2" });
    expect(root.querySelector("#chat-presence")!.classList.contains("online")).toBe(false);
  });

  it("shows typing dots only while the friend types, keeping the text", async () => {
    const { root, emit } = await online();
    await emit({ ...kState, room: "dm-1" });
    await emit({ type: "directActivity", room: "dm-1", activity: "typing", ttlMs: 3000 });
    const presence = root.querySelector("#chat-presence")!;
    expect(presence.textContent).toBe("печатает");
    expect(presence.classList.contains("activity")).toBe(true);
    expect(presence.querySelectorAll(".typing-dots > span")).toHaveLength(3);

    await emit({ type: "directActivity", room: "dm-1", activity: "photo", ttlMs: 3000 });
    expect(root.querySelector("#chat-presence")!.textContent).toBe("выбирает фото");
    expect(root.querySelector("#chat-presence .typing-dots")).toBeNull();
  });
});

describe("the connection marks", () => {
  it.each([
    [kNetwork.online, "online", "online"],
    [kNetwork.away, "away", "away"],
    [kNetwork.local, "away", "local"],
    [kNetwork.connecting, "connecting", "offline"],
    [kNetwork.offline, "offline", "offline"],
  ])("%s: the sidebar line is %s, the header badge %s", async (network, line, badge) => {
    const { page, root } = await online();
    await step(() => (page.network.value = network));
    const state = root.querySelector("#network-state")!;
    expect(state.textContent).toBe(network);
    expect(state.className).toBe(`network-state ${line}`);
    const conn = root.querySelector("#conn-badge")!;
    expect(conn.textContent).toBe(network);
    expect(conn.className).toBe(`conn-badge ${badge}`);
    // The own name and the state share the profile button.
    expect(root.querySelector("#self-profile .self-text .self-name")?.textContent).toBe("Я");
  });
});

describe("the sidebar rows", () => {
  it("marks online friends in the direct-chat column and rows with unread messages", async () => {
    const { page, root, emit } = await online();
    const dot = (id: string) => root.querySelector(`#direct-chats .direct-chat[data-id="${id}"] .presence-dot`) !== null;
    expect(dot("dm-1")).toBe(true);
    expect(dot("dm-2")).toBe(false);
    await emit({ ...kState, friends: [{ id: "f1", friendId: "11111111", name: "Алиса" }, kState.friends[1]] });
    expect(dot("dm-1")).toBe(false);

    await step(() => page.state.toggleExpanded("c1"));
    const row = (sel: string) => root.querySelector<HTMLElement>(sel)!.className;
    expect(row('#rooms li.channel[data-id="c1"] .channel-open')).toBe("channel-open");
    expect(row('#rooms .room[data-id="r1"]')).toBe("room");
    await step(() => (page.state.unread.value = new Map([["r1", 3]])));
    expect(row('#rooms .room[data-id="r1"]')).toBe("room unread");
    expect(row('#rooms li.channel[data-id="c1"] .channel-open')).toBe("channel-open");
    await emit({ ...kState, room: "r1" });
    expect(row('#rooms .room[data-id="r1"]')).toMatch(/^room current( unread)?$/);
  });
});

// How often each named component was drawn while `fn` ran.
async function drawsDuring(fn: () => void | Promise<void>): Promise<Map<string, number>> {
  const counts = new Map<string, number>();
  const previous = options.diffed;
  options.diffed = (vnode: VNode) => {
    if (typeof vnode.type === "function") counts.set(vnode.type.name, (counts.get(vnode.type.name) ?? 0) + 1);
    previous?.(vnode);
  };
  try {
    await fn();
  } finally {
    options.diffed = previous;
  }
  return counts;
}

describe("what a change draws again", () => {
  const message = (room: string, id: string, lastMessage: number) => ({
    type: "message",
    room,
    message: { id, name: "Алиса", time: "2026-01-02T09:05:00Z", text: "ещё" },
    directChat: { ...kState.directChats.find((d) => d.id === room)!, lastMessage },
  });
  const order = (root: Element) => [...root.querySelectorAll("#direct-chats .direct-chat")].map((b) => b.getAttribute("data-id"));
  const badge = (root: Element, sel: string) => root.querySelector(`${sel} .unread-badge`)?.textContent ?? "";

  it("a room's unread count: only that room's row", async () => {
    const { page, root } = await online();
    await step(() => page.state.toggleExpanded("c1"));
    const draws = await drawsDuring(() => step(() => (page.state.unread.value = new Map([["r1", 2]]))));
    expect(badge(root, '#rooms .room[data-id="r1"]')).toBe("2");
    expect(draws.get("RoomRow")).toBe(1);
    for (const name of ["ChannelRow", "DirectChats", "DirectChatRow", "Header", "ChannelList"]) expect(draws.get(name) ?? 0, name).toBe(0);
  });

  it("a message in the top direct chat: its row, not the column or the header", async () => {
    const { root, emit } = await online();
    await emit({ ...kState, room: "dm-2" });
    expect(order(root)).toEqual(["dm-1", "dm-2"]);
    const draws = await drawsDuring(() => emit(message("dm-1", "m1", 3000)));
    expect(order(root)).toEqual(["dm-1", "dm-2"]);
    expect(badge(root, '#direct-chats .direct-chat[data-id="dm-1"]')).toBe("1");
    expect(draws.get("DirectChatRow")).toBe(1);
    for (const name of ["DirectChats", "Header"]) expect(draws.get(name) ?? 0, name).toBe(0);
  });

  it("a message that moves a direct chat up: the column, in the new order", async () => {
    const { root, emit } = await online();
    const draws = await drawsDuring(() => emit(message("dm-2", "m1", 3000)));
    expect(order(root)).toEqual(["dm-2", "dm-1"]);
    expect(badge(root, '#direct-chats .direct-chat[data-id="dm-2"]')).toBe("1");
    expect(draws.get("DirectChats")).toBe(1);
  });

  it("an event's direct chat record replaces the listed one only when its data changed", async () => {
    const { page, emit } = await online();
    const listed = page.state.directChats.value;
    await emit(message("dm-1", "m1", 2000));
    expect(page.state.directChats.value).toBe(listed);
    await emit(message("dm-1", "m2", 2500));
    expect(page.state.directChats.value).not.toBe(listed);
    expect(page.state.directChats.value.map((d) => [d.id, d.lastMessage])).toEqual([
      ["dm-1", 2500],
      ["dm-2", 1000],
    ]);
  });

  it("the open direct chat's header follows a renamed friend", async () => {
    const { root, emit } = await online();
    await emit({ ...kState, room: "dm-1" });
    await emit({ ...kState, room: "dm-1", directChats: [{ ...kState.directChats[0]!, name: "Алиса К." }, kState.directChats[1]!] });
    expect(root.querySelector("#heading-name")?.textContent).toBe("Алиса К.");
    expect(root.querySelector("#chat-presence")?.textContent).toBe("В сети");
  });
});
