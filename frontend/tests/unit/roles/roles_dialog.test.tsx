// @vitest-environment jsdom
// The channel roles editor in the page: a new role with a badge, editing a role's permission
// groups, deleting with a second click (not offered for the default role), the server's answer,
// the saving state that cannot be cancelled, and closing once the account no longer owns the channel.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { RolesDialog, rolesDialogFor } from "../../../src/channels/channel_menu";
import { Page } from "../../../src/page";
import { FakeBackend, settle } from "../fake_backend";
import { step } from "../page_step";

const kMethods = ["Connect", "Accounts", "Send"];

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  rolesDialogFor.value = null;
  document.body.innerHTML = "";
});

const roles = [
  { id: "member", name: "Участник", permissions: ["viewRoom", "enterRoom", "sendMessages"], assignableRoles: [] },
  { id: "mod", name: "Модератор", permissions: ["assignRole", "muteMembers"], assignableRoles: ["member"], badge: { label: "Мод", color: "#ff0000" } },
];

async function setup() {
  const backend = new FakeBackend((m) => (m === "Accounts" ? [{ id: "u1", name: "Я", active: true }] : null), kMethods);
  const page = new Page();
  pages.push(page);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<RolesDialog page={page} />, root);
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
  });
  const attempt = backend.calls("Connect").at(-1)![0] as string;
  const emit = (event: Record<string, unknown>) => step(() => backend.emit("mervik", attempt, event));
  const state = (channel: Record<string, unknown> = {}) =>
    emit({ type: "state", subject: "u1", name: "Я", room: "", rooms: [{ id: "c1", name: "Клуб", owner: true, defaultRoleId: "member", roomAccessRights: true, roles, ...channel }] });
  await state();
  await step(() => (rolesDialogFor.value = "c1"));
  const sent = () =>
    backend
      .calls("Send")
      .map(([, text]) => JSON.parse(text as string) as Record<string, unknown>)
      .filter((c) => c.type === "saveChannelRole" || c.type === "deleteChannelRole");
  return { page, root, emit, state, sent };
}

const $ = <T extends Element = HTMLElement>(root: Element, selector: string) => root.querySelector<T>(selector)!;
function input(el: HTMLInputElement, value: string) {
  el.value = value;
  el.dispatchEvent(new Event("input", { bubbles: true }));
}
function select(root: Element, value: string) {
  const el = $<HTMLSelectElement>(root, "#role-select");
  el.value = value;
  el.dispatchEvent(new Event("change", { bubbles: true }));
}
const checked = (root: Element) => [...root.querySelectorAll<HTMLInputElement>("input[data-permission]")].filter((i) => i.checked).map((i) => i.dataset.permission);

describe("the channel roles editor", () => {
  it("creates a role with a badge, starting with seeing and entering rooms", async () => {
    const { root, emit, sent } = await setup();
    await step(() => select(root, ""));
    expect(checked(root)).toEqual(["viewRoom", "enterRoom"]);
    expect($<HTMLInputElement>(root, "#role-badge").placeholder).toBe("Необязательно");
    expect(root.querySelector("#role-delete")).toBeNull();
    await step(() => $(root, "#role-save").click());
    expect(root.querySelector(".role-problem")?.textContent).toBe("Введите название роли.");
    expect(sent()).toEqual([]);

    await step(() => input($(root, "#role-name"), "Гость"));
    await step(() => input($(root, "#role-badge"), "VIP"));
    expect(root.querySelector(".role-badge-preview")?.textContent).toBe("VIP");
    await step(() => $(root, "#role-save").click());
    expect(sent()).toEqual([
      {
        type: "saveChannelRole",
        room: "c1",
        roleId: "",
        name: "Гость",
        editRoomAccess: true,
        makeDefault: false,
        badge: { label: "VIP", color: "#8faac9" },
        permissions: ["viewRoom", "enterRoom"],
        assignableRoles: [],
      },
    ]);
    // Saving: the dialog cannot be closed or edited.
    expect(root.querySelector("#roles-dialog .dialog-head .close")).toBeNull();
    await step(() => $(root, "#roles-dialog").dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(root.querySelector("#roles-dialog")).not.toBeNull();
    await emit({ type: "channelRolesSaved", room: "c1", roleId: "guest" });
    expect(root.querySelector(".role-status")?.textContent).toBe("Роль сохранена.");
    expect(root.querySelector("#roles-dialog .dialog-head .close")).not.toBeNull();
  });

  it("group switches check or clear a group and show it mixed when partly checked", async () => {
    const { root } = await setup();
    const chat = () => $<HTMLInputElement>(root, '.role-group[data-group="Чат"] .role-group-switch input');
    expect(chat().indeterminate).toBe(true);
    await step(() => chat().click());
    expect(chat().checked).toBe(true);
    expect(checked(root)).toEqual(["viewRoom", "enterRoom", "addReactions", "sendMessages", "restrictChatMembers", "deleteChatMessages"]);
    await step(() => chat().click());
    expect(checked(root)).toEqual(["viewRoom", "enterRoom"]);
  });

  it("lists the roles a holder of «assignRole» may assign", async () => {
    const { root } = await setup();
    expect(root.querySelector(".role-assignable")).toBeNull();
    await step(() => select(root, "mod"));
    const assignable = [...root.querySelectorAll<HTMLInputElement>(".role-assignable input")].map((i) => [i.dataset.role, i.checked]);
    expect(assignable).toEqual([["member", true]]);
  });

  it("does not offer deleting the default role; another one takes a second click", async () => {
    const { root, emit, sent } = await setup();
    expect(root.querySelector("#role-delete")).toBeNull();
    await step(() => select(root, "mod"));
    await step(() => $(root, "#role-delete").click());
    expect(root.querySelector(".role-delete-warning")?.textContent).toBe("Участники с этой ролью потеряют её права и бейдж.");
    expect($(root, "#role-delete").textContent).toBe("Подтвердить удаление");
    expect(sent()).toEqual([]);
    await step(() => $(root, "#role-delete").click());
    expect(sent()).toEqual([{ type: "deleteChannelRole", room: "c1", roleId: "mod" }]);
    await emit({ type: "channelRolesSaved", room: "c1", roleId: "mod" });
    expect(root.querySelector(".role-status")?.textContent).toBe("Роль удалена.");
  });

  it("an error for the command ends the saving state", async () => {
    const { root, emit } = await setup();
    await step(() => $(root, "#role-save").click());
    expect($<HTMLFieldSetElement>(root, ".role-editor").disabled).toBe(true);
    await emit({ type: "error", command: "saveChannelRole", text: "Нет прав" });
    expect($<HTMLFieldSetElement>(root, ".role-editor").disabled).toBe(false);
  });

  it("closes once the account no longer owns the channel", async () => {
    const { root, state } = await setup();
    expect(root.querySelector("#roles-dialog")).not.toBeNull();
    await state({ owner: false });
    await step();
    expect(root.querySelector("#roles-dialog")).toBeNull();
  });
});
