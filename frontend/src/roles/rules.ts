// The rules and texts of the role editors: channel roles, room overrides, member rights and
// badges. The editors draw these; nothing here sends.

import { kPermissionGroups, type Permission } from "../protocol/permissions";
import type { Channel, Role } from "../protocol/records";

export const kRoleTexts = {
  title: "Роли канала",
  newRole: "Новая роль",
  role: "Роль",
  name: "Название",
  rename: "Переименовать",
  badge: "Бейдж",
  optional: "Необязательно",
  color: "Цвет",
  makeDefault: "Роль по умолчанию для новых участников",
  assignable: "Роли, которые можно выдавать",
  noRoles: "В канале пока нет ролей",
  delete: "Удалить роль",
  deleteWarning: "Участники с этой ролью потеряют её права и бейдж.",
  confirmDelete: "Подтвердить удаление",
  save: "Сохранить",
  close: "Закрыть",
  saved: "Роль сохранена.",
  deleted: "Роль удалена.",
  nameRequired: "Введите название роли.",
  roomSaved: "Права комнаты сохранены.",
  asInChannel: "Как в канале · ",
  allowed: "Разрешено",
  denied: "Запрещено",
  allowedLower: "разрешено",
  deniedLower: "запрещено",
  individual: "Индивидуальные права",
  chooseRole: "Выберите роль",
  noAssignable: "Нет доступных ролей",
  badgeInvalid: "Текст бейджа должен содержать от 1 до 32 символов",
  removeBadge: "Снять бейдж",
} as const;

// What each permission is called in the editors.
export const kPermissionLabels: Readonly<Record<Permission, string>> = {
  invite: "Приглашать в канал",
  removeChannelMember: "Исключить участника из канала",
  setMemberBadge: "Выдать бейдж",
  assignRole: "Выдать роль",
  renameChannel: "Переименовать канал",
  setChannelAvatar: "Изменить аватар канала",
  viewRoom: "Видеть комнату",
  enterRoom: "Войти в комнату",
  createRoom: "Создать комнату",
  moveRoom: "Переместить комнату",
  renameRoom: "Переименовать комнату",
  setRoomIcon: "Изменить иконку комнаты",
  deleteRoom: "Удалить комнату",
  addReactions: "Оставлять реакции",
  sendMessages: "Отправить сообщение в чат",
  restrictChatMembers: "Выдать бан в чате",
  deleteChatMessages: "Удалить сообщение из чата",
  joinVoice: "Вступить в эфир",
  muteMembers: "Заглушить участника",
  removeVoiceMember: "Исключить участника из эфира",
};

// The room access permissions, shown only where the channel supports them.
export const kRoomAccess: readonly Permission[] = ["viewRoom", "enterRoom"];
// A new role starts with these.
export const kNewRolePermissions: readonly Permission[] = ["viewRoom", "enterRoom"];

export const kBadgeLabelMax = 32;
export const kDefaultBadgeColor = "#8faac9";

export interface RoleEditorDraft {
  // Empty for a new role.
  roleId: string;
  name: string;
  badgeLabel: string;
  badgeColor: string;
  makeDefault: boolean;
  permissions: readonly string[];
  assignableRoles: readonly string[];
}

export function newRoleDraft(): RoleEditorDraft {
  return { roleId: "", name: "", badgeLabel: "", badgeColor: kDefaultBadgeColor, makeDefault: false, permissions: [...kNewRolePermissions], assignableRoles: [] };
}

export function draftOfRole(role: Role, channel: Channel): RoleEditorDraft {
  return {
    roleId: role.id,
    name: role.name,
    badgeLabel: role.badge?.label ?? "",
    badgeColor: role.badge?.color || kDefaultBadgeColor,
    makeDefault: channel.defaultRoleId === role.id,
    permissions: [...role.permissions],
    assignableRoles: [...role.assignableRoles],
  };
}

// The permission groups the editor shows: the room access ones only with the channel's support.
export function shownGroups(roomAccess: boolean): { title: string; names: Permission[] }[] {
  return kPermissionGroups.map((g) => ({ title: g.title, names: g.names.filter((n) => roomAccess || !kRoomAccess.includes(n)) })).filter((g) => g.names.length > 0);
}

export type GroupState = "all" | "none" | "mixed";

export function groupState(permissions: readonly string[], names: readonly string[]): GroupState {
  const held = names.filter((n) => permissions.includes(n)).length;
  return held === 0 ? "none" : held === names.length ? "all" : "mixed";
}

// The group switch checks the whole group unless it is fully checked, which clears it.
export function toggleGroup(draft: RoleEditorDraft, names: readonly string[]): RoleEditorDraft {
  const clear = groupState(draft.permissions, names) === "all";
  const rest = draft.permissions.filter((p) => !names.includes(p));
  return withPermissions(draft, clear ? rest : [...rest, ...names]);
}

export function togglePermission(draft: RoleEditorDraft, name: string): RoleEditorDraft {
  const has = draft.permissions.includes(name);
  return withPermissions(draft, has ? draft.permissions.filter((p) => p !== name) : [...draft.permissions, name]);
}

// Without "assignRole" the role may assign nothing.
function withPermissions(draft: RoleEditorDraft, permissions: readonly string[]): RoleEditorDraft {
  return { ...draft, permissions, assignableRoles: permissions.includes("assignRole") ? draft.assignableRoles : [] };
}

// The default role cannot be deleted, nor a role not yet saved.
export function canDelete(draft: RoleEditorDraft, channel: Channel): boolean {
  return draft.roleId !== "" && channel.defaultRoleId !== draft.roleId;
}

// What stops saving ("" when it can be saved).
export function draftProblem(draft: RoleEditorDraft): string {
  if (draft.roleId === "" && draft.name.trim() === "") return kRoleTexts.nameRequired;
  if ([...draft.badgeLabel.trim()].length > kBadgeLabelMax) return kRoleTexts.badgeInvalid;
  return "";
}

// A member badge: 1 to 32 characters.
export function badgeProblem(label: string): string {
  const n = [...label.trim()].length;
  return n >= 1 && n <= kBadgeLabelMax ? "" : kRoleTexts.badgeInvalid;
}

export const removeMemberText = (name: string, channel: string): string => `Участник «${name}» потеряет доступ к каналу «${channel}» и его комнатам.`;

// A room override: as in the channel (null), allowed or denied.
export type Override = boolean | null;

// Clicking cycles as-in-channel → allowed → denied → as-in-channel.
export function nextOverride(value: Override): Override {
  return value === null ? true : value ? false : null;
}

export function overrideTitle(value: Override, channelValue: boolean): string {
  if (value === null) return kRoleTexts.asInChannel + (channelValue ? kRoleTexts.allowedLower : kRoleTexts.deniedLower);
  return value ? kRoleTexts.allowed : kRoleTexts.denied;
}

// Only the permissions whose override changed are sent.
export function overrideChanges(before: Readonly<Record<string, boolean>>, after: Readonly<Record<string, Override>>): Record<string, Override> {
  const out: Record<string, Override> = {};
  for (const [name, value] of Object.entries(after)) if ((before[name] ?? null) !== value) out[name] = value;
  return out;
}
