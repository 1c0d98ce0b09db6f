// @vitest-environment jsdom
// The members' rights and badges from the channel menu: a holder of "assignRole" gives one of
// the roles they may give, the owner also individual rights; badges within 1 to 32 characters or
// removed; each dialog closes on the server's answer, or when a new state takes the right away.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { channelMenu, RolesDialog } from "../../../src/channels/channel_menu";
import { memberDialogFor } from "../../../src/roles/member_dialogs";
import { Page } from "../../../src/page";
import { FakeBackend, settle } from "../fake_backend";
import { step } from "../page_step";

const kMethods = ["Connect", "Accounts", "Send"];

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  memberDialogFor.value = null;
  document.body.innerHTML = "";
});

const kBoris = "22222222";
const channel = {
  id: "c1",
  name: "Клуб",
  owner: false,
  ownerFriendId: "99999999",
  defaultRoleId: "member",
  permissions: ["assignRole", "setMemberBadge"],
  assignableRoles: ["mod"],
  roles: [
    { id: "member", name: "Участник", permissions: ["sendMessages"], assignableRoles: [] },
    { id: "mod", name: "Модератор", permissions: ["sendMessages", "deleteChatMessages"], assignableRoles: [], badge: { label: "Мод", color: "#90bdb4" } },
  ],
  manualBadges: { [kBoris]: { label: "Друг", color: "#ff9e71" } },
  rooms: [{ id: "r1", name: "Кино" }],
};
const members = [
  { id: "m1", friendId: "11111111", name: "Я" },
  { id: "m2", friendId: kBoris, name: "Борис" },
  { id: "m9", friendId: "99999999", name: "Владелец" },
];

async function setup(extra: Record<string, unknown> = {}) {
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
  const state = (more: Record<string, unknown> = {}) =>
    emit({ type: "state", subject: "u1", name: "Я", friendId: "11111111", room: "", rosterRoom: "r1", channelMembers: members, rooms: [{ ...channel, ...extra, ...more }] });
  await state();
  const entry = channelMenu(page.state.channels.value[0]!).find((e) => e.label === "Участники")!;
  await step(() => "run" in entry && entry.run(page));
  const sent = (type: string) =>
    backend
      .calls("Send")
      .map(([, text]) => JSON.parse(text as string) as Record<string, unknown>)
      .filter((c) => c.type === type);
  return { page, root, emit, state, sent };
}

const click = (el: Element | null) => step(() => (el as HTMLElement).click());

describe("member rights", () => {
  it("lists the others but the owner, and gives one of the roles the holder may give", async () => {
    const { root, emit, sent } = await setup();
    expect([...root.querySelectorAll("#channel-members-dialog .member-name")].map((e) => e.textContent)).toEqual(["Борис"]);
    await click(root.querySelector(".member-row .member-rights"));
    const select = root.querySelector<HTMLSelectElement>("#member-role")!;
    expect([...select.options].map((o) => o.textContent)).toEqual(["Выберите роль", "Модератор"]);
    expect(root.querySelector<HTMLButtonElement>("#member-rights-save")!.disabled).toBe(true);
    expect(root.querySelector("#member-individual")).toBeNull();
    await step(() => {
      select.value = "mod";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(root.querySelector("#permissions-dialog .member-badge-preview")?.textContent).toBe("Мод");
    await click(root.querySelector("#member-rights-save"));
    expect(sent("setMemberPermissions")).toEqual([{ type: "setMemberPermissions", room: "c1", friendId: kBoris, roleId: "mod" }]);
    expect(root.querySelector<HTMLFieldSetElement>("#permissions-dialog fieldset")!.disabled).toBe(true);
    // Someone else's answer does not close it; this member's does.
    await emit({ type: "memberPermissionsSaved", room: "c1", friendId: "33333333" });
    expect(root.querySelector("#permissions-dialog")).not.toBeNull();
    await emit({ type: "memberPermissionsSaved", room: "c1", friendId: kBoris });
    expect(root.querySelector("#permissions-dialog")).toBeNull();
  });

  it("says there is no role to give", async () => {
    const { root } = await setup({ assignableRoles: [] });
    await click(root.querySelector(".member-rights"));
    expect(root.querySelector("#permissions-dialog .hint")?.textContent).toBe("Нет доступных ролей");
  });

  it("lets the owner give individual rights, with the manual badge previewed", async () => {
    const { root, sent } = await setup({ owner: true, permissions: [] });
    await click(root.querySelector(".member-rights"));
    await click(root.querySelector("#member-individual"));
    expect(root.querySelector("#permissions-dialog .member-badge-preview")?.textContent).toBe("Друг");
    await click(root.querySelector('#permissions-dialog input[data-permission="sendMessages"]'));
    await click(root.querySelector('#permissions-dialog input[data-permission="assignRole"]'));
    await click(root.querySelector("#member-rights-save"));
    expect(sent("setMemberPermissions")).toEqual([
      { type: "setMemberPermissions", room: "c1", friendId: kBoris, permissions: ["sendMessages", "assignRole"], assignableRoles: [], editRoomAccess: true },
    ]);
  });

  it("closes by itself when a new state takes the right away", async () => {
    const { root, state } = await setup();
    await click(root.querySelector(".member-rights"));
    expect(root.querySelector("#permissions-dialog")).not.toBeNull();
    await state({ permissions: ["setMemberBadge"] });
    await step(() => undefined);
    expect(root.querySelector("#permissions-dialog")).toBeNull();
  });
});

describe("member badge", () => {
  it.each([
    ["", "Текст бейджа должен содержать от 1 до 32 символов"],
    ["я".repeat(33), "Текст бейджа должен содержать от 1 до 32 символов"],
  ])("refuses the label %j", async (label, text) => {
    const { root, sent } = await setup();
    await click(root.querySelector(".member-badge"));
    const input = root.querySelector<HTMLInputElement>("#member-badge-label")!;
    await step(() => {
      input.value = label;
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click(root.querySelector("#member-badge-save"));
    expect(root.querySelector("#member-badge-dialog .role-problem")?.textContent).toBe(text);
    expect(sent("setMemberBadge")).toEqual([]);
  });

  it("saves a badge of 32 characters and removes one", async () => {
    const { root, emit, sent } = await setup();
    await click(root.querySelector(".member-badge"));
    const input = root.querySelector<HTMLInputElement>("#member-badge-label")!;
    await step(() => {
      input.value = "я".repeat(32);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click(root.querySelector("#member-badge-save"));
    await emit({ type: "memberBadgeSaved", room: "c1", friendId: kBoris });
    expect(root.querySelector("#member-badge-dialog")).toBeNull();
    memberDialogFor.value = { kind: "badge", channel: "c1", friendId: kBoris };
    await step(() => undefined);
    await click(root.querySelector("#member-badge-remove"));
    expect(sent("setMemberBadge")).toEqual([
      { type: "setMemberBadge", room: "c1", friendId: kBoris, badge: { label: "я".repeat(32), color: "#ff9e71" } },
      { type: "setMemberBadge", room: "c1", friendId: kBoris, badge: {} },
    ]);
  });
});
