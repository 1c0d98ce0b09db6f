// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Page } from "../../../src/page";
import { fitAvatar, centredSquare } from "../../../src/channels/channel_avatar";
import { avatarEncoding, pickChannelAvatar, RolesDialog, rolesDialogFor } from "../../../src/channels/channel_menu";
import { Sidebar } from "../../../src/channels/sidebar";
import { FakeBackend, settle } from "../fake_backend";

// jsdom has no pointer events: without the handler properties Preact would listen for the
// event names in their JSX spelling.
for (const name of ["onpointerdown", "onpointermove", "onpointerup", "onpointercancel"]) {
  if (!(name in HTMLElement.prototype)) Object.defineProperty(HTMLElement.prototype, name, { value: null, writable: true });
}

const kMethods = ["Connect", "Accounts", "SwitchAccount", "LocalHistory", "Send", "RestartForUpdate", "UpdateState"];

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) {
    p.desktop.dispose();
    p.dispose();
  }
  pages = [];
  rolesDialogFor.value = null;
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

const channels = () => [
  { id: "c1", name: "Альфа" },
  { id: "c2", name: "Бета" },
  {
    id: "c3",
    name: "Гамма",
    permissions: ["moveRoom"],
    rooms: [
      { id: "r1", name: "Игры", icon: "gamepad" },
      { id: "r2", name: "Кино", icon: "no-such-icon" },
    ],
  },
];

async function setup(rooms: unknown[] = channels()) {
  const backend = new FakeBackend((m) => {
    if (m === "Accounts") return [{ id: "u1", name: "Я", active: true }];
    if (m === "LocalHistory") throw "нет";
    return null;
  }, kMethods);
  const page = new Page();
  pages.push(page);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
  });
  const emit = async (extra: Record<string, unknown> = {}) => {
    await act(async () => {
      backend.emit("mervik", backend.calls("Connect").at(-1)![0], { type: "state", subject: "u1", name: "Я", room: "", rooms, ...extra });
      await settle();
    });
  };
  await emit();
  page.state.toggleExpanded("c3");
  await act(() => render(<Sidebar page={page} />, root));
  const sent = () => backend.calls("Send").map(([, text]) => JSON.parse(text as string) as Record<string, unknown>);
  return { page, root, backend, emit, sent };
}

function names(root: Element): string[] {
  return [...root.querySelectorAll("#rooms li.channel > .channel-head .channel-name")].map((e) => e.textContent ?? "");
}

function row(root: Element, id: string): HTMLElement {
  const el = root.querySelector<HTMLElement>(`[data-drag-id="${id}"]`);
  if (!el) throw new Error(`no row ${id}`);
  return el;
}

function placeRow(el: HTMLElement, top: number, height: number) {
  el.getBoundingClientRect = () => ({ top, height, bottom: top + height, left: 0, right: 200, width: 200, x: 0, y: top, toJSON: () => ({}) });
}

function pointer(type: string, target: Element, init: { id?: number; kind?: string; x?: number; y?: number } = {}) {
  const e = new MouseEvent(type, { bubbles: true, cancelable: true, clientX: init.x ?? 0, clientY: init.y ?? 0 });
  Object.defineProperty(e, "pointerId", { value: init.id ?? 1 });
  Object.defineProperty(e, "pointerType", { value: init.kind ?? "touch" });
  target.dispatchEvent(e);
}

// A touch drag of `from`'s handle onto `onto` at height `y` (the target spans 100..140).
async function touchDrag(root: Element, from: string, onto: string, y: number, during: () => Promise<void> = async () => undefined) {
  const handle = row(root, from).querySelector(".drag-handle")!;
  const target = row(root, onto);
  placeRow(target, 100, 40);
  document.elementFromPoint = () => target;
  await act(() => pointer("pointerdown", handle));
  await act(() => pointer("pointermove", handle, { y }));
  await during();
  await act(() => pointer("pointerup", handle, { y }));
}

describe("dragging channels and rooms", () => {
  it.each([
    { name: "above the middle lands before", y: 110, want: ["Бета", "Альфа", "Гамма"], stored: ["c2", "c1", "c3"] },
    { name: "below the middle lands after", y: 130, want: ["Бета", "Гамма", "Альфа"], stored: ["c2", "c3", "c1"] },
  ])("by touch: $name", async ({ y, want, stored }) => {
    const { page, root } = await setup();
    await touchDrag(root, "c1", "c3", y);
    expect(names(root)).toEqual(want);
    expect(page.storage?.get("mervik.roomOrder.u1")).toEqual(stored);
  });

  it("by touch over a room of the target channel", async () => {
    const { page, root } = await setup();
    const handle = row(root, "c1").querySelector(".drag-handle")!;
    placeRow(row(root, "c3"), 100, 40);
    document.elementFromPoint = () => row(root, "r1").querySelector(".room");
    await act(() => pointer("pointerdown", handle));
    await act(() => pointer("pointermove", handle, { y: 130 }));
    expect(row(root, "c3").classList.contains("drop-after")).toBe(true);
    expect(row(root, "r1").classList.contains("drop-after")).toBe(false);
    await act(() => pointer("pointerup", handle, { y: 130 }));
    expect(page.storage?.get("mervik.roomOrder.u1")).toEqual(["c2", "c3", "c1"]);
  });

  it("by mouse through the native drag events", async () => {
    const { page, root } = await setup();
    const handle = row(root, "c3").querySelector(".drag-handle")!;
    const target = row(root, "c1");
    placeRow(target, 0, 40);
    await act(() => void handle.dispatchEvent(new Event("dragstart", { bubbles: true })));
    await act(() => void target.dispatchEvent(new MouseEvent("dragover", { bubbles: true, cancelable: true, clientY: 5 })));
    expect(target.classList.contains("drop-before")).toBe(true);
    await act(() => void target.dispatchEvent(new MouseEvent("drop", { bubbles: true, cancelable: true, clientY: 5 })));
    expect(names(root)).toEqual(["Гамма", "Альфа", "Бета"]);
    expect(page.storage?.get("mervik.roomOrder.u1")).toEqual(["c3", "c1", "c2"]);
  });

  it("keeps the list as it was while the drag runs", async () => {
    const { root, emit } = await setup();
    await touchDrag(root, "c1", "c3", 130, async () => {
      await emit({ rooms: [{ id: "c1", name: "Альфа 2" }, { id: "c2", name: "Бета" }, { id: "c3", name: "Гамма" }] });
      expect(names(root)).toEqual(["Альфа", "Бета", "Гамма"]);
      expect(row(root, "c1").classList.contains("dragging")).toBe(true);
    });
    expect(names(root)).toEqual(["Бета", "Гамма", "Альфа 2"]);
  });

  it("moves rooms through the server, inside their channel only", async () => {
    const { root, sent } = await setup();
    await touchDrag(root, "r2", "r1", 110);
    expect(sent()).toEqual([{ type: "moveRoom", room: "c3", roomId: "r2", targetRoomId: "r1", after: false }]);
    // A room dropped on a channel row does nothing.
    await touchDrag(root, "r1", "c1", 130);
    expect(sent()).toHaveLength(1);
    // The order is the server's: nothing moves locally.
    expect([...root.querySelectorAll(".room-name")].map((e) => e.textContent)).toEqual(["Игры", "Кино"]);
  });

  it("offers no room handle without the permission or with one room", async () => {
    const { root } = await setup([
      { id: "c1", name: "Альфа", rooms: [{ id: "r1", name: "Игры" }, { id: "r2", name: "Кино" }] },
      { id: "c3", name: "Гамма", permissions: ["moveRoom"], rooms: [{ id: "r3", name: "Одна" }] },
    ]);
    await act(() => {
      const page = pages[0]!;
      page.state.toggleExpanded("c1");
    });
    expect(root.querySelectorAll(".room-row .drag-handle")).toHaveLength(0);
    expect(root.querySelectorAll(".room-row")).toHaveLength(3);
  });

  it("ends a touch drag that was cancelled", async () => {
    const { page, root } = await setup();
    const handle = row(root, "c1").querySelector(".drag-handle")!;
    await act(() => pointer("pointerdown", handle));
    expect(row(root, "c1").classList.contains("dragging")).toBe(true);
    await act(() => pointer("pointercancel", handle));
    expect(row(root, "c1").classList.contains("dragging")).toBe(false);
    expect(page.storage?.get("mervik.roomOrder.u1")).toBeUndefined();
  });
});

describe("the current call", () => {
  const call = { id: "call-0123456789abcdef01234567", name: "Борис", waiting: false, invitees: [] };
  it("is listed first on servers with separate chat and opens like a chat", async () => {
    const { root, emit, sent } = await setup();
    expect(root.querySelector("#current-call")).toBeNull();
    await emit({ chatRoom: "", call });
    const entry = root.querySelector<HTMLButtonElement>("#current-call")!;
    expect(entry.textContent).toBe("Звонок · Борис");
    expect(entry.closest(".channel-list")!.firstElementChild).toBe(entry);
    await act(() => entry.click());
    expect(sent().at(-1)).toMatchObject({ type: "browse", room: call.id });
    await emit({ chatRoom: call.id, call });
    expect(root.querySelector("#current-call")!.classList.contains("current")).toBe(true);
  });
  it("is not listed where the server moves the account into the call itself", async () => {
    const { root, emit } = await setup();
    await emit({ call });
    expect(root.querySelector("#current-call")).toBeNull();
  });
});

describe("room icons", () => {
  it("draw the icon of the room's key, the default for an unknown one", async () => {
    const { root } = await setup();
    const icons = [...root.querySelectorAll<HTMLElement>(".room-row .room-icon")];
    expect(icons.map((i) => i.dataset.icon)).toEqual(["gamepad", "chat"]);
    expect(icons.map((i) => i.title)).toEqual(["Игры", "Чат (по умолчанию)"]);
    expect(icons[0]!.style.maskImage || icons[0]!.style.getPropertyValue("-webkit-mask-image")).toContain("room-icons/gamepad.svg");
  });
});

describe("the update rail", () => {
  it("shows the version and restarts", async () => {
    const { page, root, backend } = await setup();
    expect(root.querySelector("#restart-update")).toBeNull();
    await act(() => page.desktop.updates.applyState({ ready: "2.1.0", restart: "" }));
    const rail = root.querySelector<HTMLButtonElement>("#restart-update")!;
    expect(rail.textContent).toBe("2.1.0 · Перезапустить");
    expect(rail.title).toBe("Перезапустить окна вне эфира. Остальные перезапустятся после эфира.");
    await act(async () => {
      rail.click();
      await settle();
    });
    expect(backend.calls("RestartForUpdate")).toEqual([[]]);
    expect(backend.calls("UpdateState")).toHaveLength(1);
  });
});

describe("the channel menu's own entries", () => {
  it("sends a picked picture as the channel avatar, and shows a failure", async () => {
    const { page, sent } = await setup();
    const input = document.createElement("input");
    const clicked = vi.spyOn(input, "click").mockImplementation(() => undefined);
    const encode = vi.spyOn(avatarEncoding, "encode").mockResolvedValueOnce("QUJD").mockRejectedValueOnce("Не удалось подготовить аватарку");
    pickChannelAvatar(page, "c1", () => input);
    expect(clicked).toHaveBeenCalledTimes(1);
    expect(input.type).toBe("file");
    expect(input.accept).toBe("image/jpeg,image/png,image/webp");
    const file = new File(["x"], "a.png", { type: "image/png" });
    Object.defineProperty(input, "files", { value: [file] });
    input.dispatchEvent(new Event("change"));
    await settle();
    expect(encode).toHaveBeenCalledWith(file);
    expect(sent()).toEqual([{ type: "setChannelAvatar", room: "c1", text: "QUJD" }]);
    input.dispatchEvent(new Event("change"));
    await settle();
    expect(page.notice.text.value).toBe("Не удалось подготовить аватарку");
    expect(sent()).toHaveLength(1);
  });

  it("names each small control by its current state and toggles the channel menu from its button", async () => {
    const { root } = await setup([{ id: "c1", name: "Альфа", owner: true, rooms: [{ id: "r1", name: "Общая" }] }]);
    const menuButton = () => row(root, "c1").querySelector<HTMLElement>(".channel-menu-button")!;
    const toggle = () => row(root, "c1").querySelector<HTMLElement>(".rooms-toggle")!;
    // No native tooltips here: they keep an old text and lie over the menu.
    expect(menuButton().hasAttribute("title")).toBe(false);
    expect(toggle().hasAttribute("title")).toBe(false);
    const names = () => [menuButton().getAttribute("aria-expanded"), toggle().getAttribute("aria-expanded"), toggle().getAttribute("aria-label")];
    expect(names()).toEqual(["false", "false", "Развернуть комнаты"]);
    await act(() => toggle().click());
    expect(names()).toEqual(["false", "true", "Свернуть комнаты"]);
    await act(() => menuButton().click());
    expect(root.querySelector("#channel-menu")).not.toBeNull();
    expect(names()).toEqual(["true", "true", "Свернуть комнаты"]);
    await act(() => menuButton().click());
    expect(root.querySelector("#channel-menu")).toBeNull();
    expect(names()).toEqual(["false", "true", "Свернуть комнаты"]);
    await act(() => toggle().click());
    expect(names()).toEqual(["false", "false", "Развернуть комнаты"]);
  });

  it("is one Tab stop walked with the arrows through channels and their shown rooms", async () => {
    const { root } = await setup();
    const stops = () => [...root.querySelectorAll<HTMLElement>("#rooms .channel-open, #rooms .room, #rooms button")].filter((el) => el.tabIndex === 0);
    const press = async (key: string) =>
      act(() => {
        document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
      });
    const label = () => (document.activeElement?.querySelector(".channel-name, .room-name")?.textContent ?? "").trim();
    expect(stops()).toHaveLength(1);
    root.querySelector<HTMLElement>("#rooms .channel-open")!.focus();
    // Down walks heads and the rooms of the expanded "Гамма"; Left goes back to the room's channel.
    const walked: string[] = [label()];
    for (let i = 0; i < 4; i++) {
      await press("ArrowDown");
      walked.push(label());
    }
    expect(walked).toEqual(["Альфа", "Бета", "Гамма", "Игры", "Кино"]);
    expect(stops()).toEqual([document.activeElement]);
    await press("ArrowLeft");
    expect(label()).toBe("Гамма");
    await press("ArrowUp");
    expect(label()).toBe("Бета");
    expect(stops()).toEqual([document.activeElement]);
  });

  it("opens the roles dialog of the channel", async () => {
    const { page, root } = await setup([{ id: "c1", name: "Альфа", owner: true, defaultRoleId: "x", roles: [{ id: "x", name: "Участник" }] }]);
    const dialogs = document.createElement("div");
    root.appendChild(dialogs);
    await act(() => render(<RolesDialog page={page} />, dialogs));
    expect(dialogs.querySelector("#roles-dialog")).toBeNull();
    await act(() => {
      row(root, "c1").querySelector<HTMLElement>(".channel-menu-button")!.click();
    });
    const entry = [...root.querySelectorAll<HTMLButtonElement>("#channel-menu button")].find((b) => b.textContent === "Роли")!;
    await act(() => entry.click());
    expect(dialogs.querySelector("#roles-dialog-title")?.textContent).toBe("Роли канала");
    expect([...dialogs.querySelectorAll("#role-select option")].map((o) => o.textContent)).toEqual(["Участник", "Новая роль"]);
    await act(() => dialogs.querySelector<HTMLElement>("#roles-dialog .close")!.click());
    expect(dialogs.querySelector("#roles-dialog")).toBeNull();
  });
});

describe("channel pictures", () => {
  it.each([
    { w: 300, h: 200, want: { sx: 50, sy: 0, side: 200 } },
    { w: 120, h: 400, want: { sx: 0, sy: 140, side: 120 } },
    { w: 64, h: 64, want: { sx: 0, sy: 0, side: 64 } },
  ])("crop $w×$h to its centred square", ({ w, h, want }) => {
    expect(centredSquare(w, h)).toEqual(want);
  });

  it("take the first quality that fits and fail when none does", async () => {
    const tried: number[] = [];
    const sizes = new Map([
      [0.9, 70000],
      [0.8, 64000],
      [0.7, 63999],
    ]);
    await expect(
      fitAvatar(async (q) => {
        tried.push(q);
        return "a".repeat(sizes.get(q) ?? 10);
      }),
    ).resolves.toHaveLength(63999);
    expect(tried).toEqual([0.9, 0.8, 0.7]);
    tried.length = 0;
    await expect(
      fitAvatar(async (q) => {
        tried.push(q);
        return q === 0.5 ? null : "a".repeat(90000);
      }),
    ).rejects.toBe("Не удалось подготовить аватарку");
    expect(tried).toEqual([0.9, 0.8, 0.7, 0.5]);
  });
});
