import { describe, expect, it } from "vitest";
import { channel as readChannel } from "../../../src/protocol/records";
import { kPermissions } from "../../../src/protocol/permissions";
import {
  badgeProblem,
  canDelete,
  draftOfRole,
  draftProblem,
  groupState,
  kPermissionLabels,
  kRoleTexts,
  newRoleDraft,
  nextOverride,
  overrideChanges,
  overrideTitle,
  removeMemberText,
  shownGroups,
  toggleGroup,
  togglePermission,
  type Override,
  type RoleEditorDraft,
} from "../../../src/roles/rules";

const channel = readChannel({
  id: "c1",
  name: "Клуб",
  owner: true,
  defaultRoleId: "member",
  roles: [
    { id: "member", name: "Участник", permissions: ["viewRoom", "enterRoom", "sendMessages"], assignableRoles: [] },
    { id: "mod", name: "Модератор", permissions: ["assignRole", "muteMembers"], assignableRoles: ["member"], badge: { label: "Мод", color: "#ff0000" } },
  ],
})!;

describe("channel roles", () => {
  it("a new role starts with seeing and entering rooms and needs a name", () => {
    const draft = newRoleDraft();
    expect(draft.permissions).toEqual(["viewRoom", "enterRoom"]);
    expect(draftProblem(draft)).toBe(kRoleTexts.nameRequired);
    expect(draftProblem({ ...draft, name: "Гость" })).toBe("");
    expect(draftProblem({ ...draft, name: "Гость", badgeLabel: "б".repeat(33) })).toBe(kRoleTexts.badgeInvalid);
  });

  it("reads a role into a draft with its badge and default mark", () => {
    expect(draftOfRole(channel.roles[1]!, channel)).toEqual({
      roleId: "mod",
      name: "Модератор",
      badgeLabel: "Мод",
      badgeColor: "#ff0000",
      makeDefault: false,
      permissions: ["assignRole", "muteMembers"],
      assignableRoles: ["member"],
    });
    expect(draftOfRole(channel.roles[0]!, channel).makeDefault).toBe(true);
  });

  it("the default role is not offered for deletion, nor an unsaved one", () => {
    expect(canDelete(draftOfRole(channel.roles[0]!, channel), channel)).toBe(false);
    expect(canDelete(draftOfRole(channel.roles[1]!, channel), channel)).toBe(true);
    expect(canDelete(newRoleDraft(), channel)).toBe(false);
  });

  it("group switches check a group unless it is full, which clears it", () => {
    const names = ["addReactions", "sendMessages", "restrictChatMembers", "deleteChatMessages"];
    let draft: RoleEditorDraft = { ...newRoleDraft(), permissions: ["sendMessages"] };
    expect(groupState(draft.permissions, names)).toBe("mixed");
    draft = toggleGroup(draft, names);
    expect(groupState(draft.permissions, names)).toBe("all");
    draft = toggleGroup(draft, names);
    expect(groupState(draft.permissions, names)).toBe("none");
  });

  it("dropping the right to assign roles drops the roles it could assign", () => {
    const draft = draftOfRole(channel.roles[1]!, channel);
    const without = togglePermission(draft, "assignRole");
    expect(without.permissions).toEqual(["muteMembers"]);
    expect(without.assignableRoles).toEqual([]);
  });

  it("shows the room access permissions only where the channel supports them", () => {
    const names = (access: boolean) => shownGroups(access).flatMap((g) => g.names);
    expect(names(true)).toEqual([...kPermissions]);
    expect(names(false)).toEqual(kPermissions.filter((p) => p !== "viewRoom" && p !== "enterRoom"));
    expect(kPermissions.every((p) => kPermissionLabels[p] !== "")).toBe(true);
  });
});

describe("room overrides", () => {
  it("three clicks return to the channel's value and send no change", () => {
    let value: Override = null;
    const seen: Override[] = [];
    for (let i = 0; i < 3; i++) seen.push((value = nextOverride(value)));
    expect(seen).toEqual([true, false, null]);
    expect(overrideChanges({}, { sendMessages: value })).toEqual({});
  });

  it("sends only changes, null for a return to the channel", () => {
    expect(overrideChanges({ sendMessages: false, joinVoice: true }, { sendMessages: false, joinVoice: null, addReactions: true })).toEqual({ joinVoice: null, addReactions: true });
  });

  it.each([
    [null, true, "Как в канале · разрешено"],
    [null, false, "Как в канале · запрещено"],
    [true, false, "Разрешено"],
    [false, true, "Запрещено"],
  ] as const)("override %s over a channel value %s reads %s", (value, inChannel, title) => {
    expect(overrideTitle(value, inChannel)).toBe(title);
  });
});

describe("badges and removal", () => {
  it.each([
    ["", kRoleTexts.badgeInvalid],
    ["   ", kRoleTexts.badgeInvalid],
    ["а", ""],
    ["а".repeat(32), ""],
    ["а".repeat(33), kRoleTexts.badgeInvalid],
    ["🔥".repeat(32), ""],
  ])("badge %j", (label, problem) => {
    expect(badgeProblem(label)).toBe(problem);
  });

  it("names the member and the channel when removing", () => {
    expect(removeMemberText("Вера", "Клуб")).toBe("Участник «Вера» потеряет доступ к каналу «Клуб» и его комнатам.");
  });
});
