// The rules of the member rights and badge dialogs: who may open them, which roles a holder may
// give, what the dialog starts with, and the badge it previews. Nothing here sends.

import { hasParticipationLimits, holdsPermission } from "../protocol/permissions";
import type { Badge, Channel, Member, Role } from "../protocol/records";

export const kMemberTexts = {
  entry: "Участники",
  membersTitle: "Участники канала",
  permissionsTitle: "Права участника",
  badgeTitle: "Бейдж участника",
  rights: "Права",
  badge: "Бейдж",
  byRole: "Роль",
  noMembers: "В канале пока нет других участников.",
  // The server lists the members of the channel whose chat is shown.
  openChannel: "Откройте чат канала, чтобы увидеть его участников.",
} as const;

// Member rights need roles on the server; the dialog needs the "assignRole" permission.
export const mayAssign = (channel: Channel): boolean => hasParticipationLimits(channel) && holdsPermission(channel, "assignRole");
export const mayBadge = (channel: Channel): boolean => hasParticipationLimits(channel) && holdsPermission(channel, "setMemberBadge");

// The roles the user may give: all for the owner, else those their own grant lists.
export function assignableRoles(channel: Channel): Role[] {
  return channel.owner ? channel.roles : channel.roles.filter((r) => channel.assignableRoles.includes(r.id));
}

export type RightsDraft = { mode: "role"; roleId: string } | { mode: "individual"; permissions: readonly string[]; assignableRoles: readonly string[] };

// The dialog's start: the member's role when it may be given, individual rights (owner only)
// when they have them, else no role chosen.
export function startDraft(channel: Channel, friendId: string): RightsDraft {
  const role = channel.memberRoles[friendId];
  const offered = assignableRoles(channel);
  if (role !== undefined && offered.some((r) => r.id === role)) return { mode: "role", roleId: role };
  const own = channel.memberPermissions[friendId];
  if (channel.owner && own) return { mode: "individual", permissions: [...own], assignableRoles: [...(channel.memberAssignableRoles[friendId] ?? [])] };
  return { mode: "role", roleId: "" };
}

// The badge the member would show: the chosen role's, or with individual rights the manual one.
export function previewBadge(channel: Channel, friendId: string, draft: RightsDraft): Badge | null {
  if (draft.mode === "role") return channel.roles.find((r) => r.id === draft.roleId)?.badge ?? null;
  return channel.manualBadges[friendId] ?? null;
}

// Can be sent: a role chosen, or individual rights (which the owner alone may give).
export function draftReady(channel: Channel, draft: RightsDraft): boolean {
  return draft.mode === "role" ? assignableRoles(channel).some((r) => r.id === draft.roleId) : channel.owner;
}

// The people the dialogs are for: the channel's members but the user and the owner.
export function editableMembers(channel: Channel, members: readonly Member[], selfFriendId: string): Member[] {
  return members.filter((m) => m.friendId !== "" && m.friendId !== selfFriendId && m.friendId !== channel.ownerFriendId);
}
