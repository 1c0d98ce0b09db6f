// @vitest-environment jsdom
// A room's overrides of one role: three-state boxes cycling as-in-channel → allowed → denied,
// only changes sent, the server's answer shown, and the dialog gone with the owner's right.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { channelMenu, RolesDialog } from "../../../src/channels/channel_menu";
import { roomRolesDialogFor } from "../../../src/roles/room_roles_dialog";
import { Page } from "../../../src/page";
import { FakeBackend, settle } from "../fake_backend";
import { step } from "../page_step";

const kMethods = ["Connect", "Accounts", "Send"];

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  roomRolesDialogFor.value = null;
  document.body.innerHTML = "";
});

const channel = {
  id: "c1",
  name: "Клуб",
  owner: true,
  defaultRoleId: "member",
  roles: [{ id: "member", name: "Участник", permissions: ["sendMessages"], assignableRoles: [] }],
  roomRolePermissions: ["sendMessages", "joinVoice", "addReactions"],
  roleOverrides: { r1: { member: { joinVoice: true } } },
  rooms: [{ id: "r1", name: "Кино" }],
};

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
  const state = (extra: Record<string, unknown> = {}) => emit({ type: "state", subject: "u1", name: "Я", room: "", rooms: [{ ...channel, ...extra }] });
  await state();
  const entry = channelMenu(page.state.channels.value[0]!, page.state.channels.value[0]!.rooms[0]).find((e) => e.label === "Права ролей")!;
  await step(() => "run" in entry && entry.run(page));
  const sent = () =>
    backend
      .calls("Send")
      .map(([, text]) => JSON.parse(text as string) as Record<string, unknown>)
      .filter((c) => c.type === "editRoomRole");
  return { page, root, emit, state, sent };
}

const box = (root: Element, name: string) => root.querySelector<HTMLInputElement>(`#room-roles-dialog input[data-permission="${name}"]`)!;
const stateOf = (root: Element, name: string) => [box(root, name).getAttribute("aria-checked"), box(root, name).closest("label")!.title];

describe("room overrides of a role", () => {
  it("shows each box's state with the channel's own value", async () => {
    const { root } = await setup();
    expect(stateOf(root, "sendMessages")).toEqual(["mixed", "Как в канале · разрешено"]);
    expect(stateOf(root, "addReactions")).toEqual(["mixed", "Как в канале · запрещено"]);
    expect(stateOf(root, "joinVoice")).toEqual(["true", "Разрешено"]);
    expect(box(root, "sendMessages").closest("label")!.textContent).toBe("Отправить сообщение в чат");
  });

  it("three clicks return to the channel's value and nothing is sent", async () => {
    const { root, sent } = await setup();
    const seen: (string | null)[] = [];
    for (let i = 0; i < 3; i++) {
      await step(() => box(root, "addReactions").click());
      seen.push(box(root, "addReactions").getAttribute("aria-checked"));
    }
    expect(seen).toEqual(["true", "false", "mixed"]);
    expect(root.querySelector<HTMLButtonElement>("#room-roles-save")!.disabled).toBe(true);
    await step(() => root.querySelector<HTMLButtonElement>("#room-roles-save")!.click());
    expect(sent()).toEqual([]);
  });

  it("sends only the changes and shows the server's answer", async () => {
    const { root, emit, sent } = await setup();
    await step(() => box(root, "sendMessages").click());
    await step(() => box(root, "sendMessages").click());
    // Allowed → denied → as in the channel: null.
    await step(() => box(root, "joinVoice").click());
    await step(() => box(root, "joinVoice").click());
    await step(() => root.querySelector<HTMLButtonElement>("#room-roles-save")!.click());
    expect(sent()).toEqual([{ type: "editRoomRole", room: "r1", roleId: "member", permissionChanges: { sendMessages: false, joinVoice: null } }]);
    expect(root.querySelector("#room-roles-dialog .dialog-head .close")).toBeNull();
    await emit({ type: "roomRoleSaved", room: "r1", roleId: "member" });
    expect(root.querySelector("#room-roles-dialog .role-status")?.textContent).toBe("Права комнаты сохранены.");
  });

  it("closes when the room goes away", async () => {
    const { root, state } = await setup();
    expect(root.querySelector("#room-roles-dialog")).not.toBeNull();
    await state({ rooms: [] });
    await step();
    expect(root.querySelector("#room-roles-dialog")).toBeNull();
    expect(roomRolesDialogFor.value).toBeNull();
  });
});
