// Channel permissions: their names in the groups the role editor shows, and whether the account
// holds one in a channel or one of its rooms.

import type { Channel } from "./records";

export const kPermissionGroups = [
  { title: "Канал", names: ["invite", "removeChannelMember", "setMemberBadge", "assignRole", "renameChannel", "setChannelAvatar"] },
  { title: "Комнаты", names: ["viewRoom", "enterRoom", "createRoom", "moveRoom", "renameRoom", "setRoomIcon", "deleteRoom"] },
  { title: "Чат", names: ["addReactions", "sendMessages", "restrictChatMembers", "deleteChatMessages"] },
  { title: "Эфир", names: ["joinVoice", "muteMembers", "removeVoiceMember"] },
] as const;

export type Permission = (typeof kPermissionGroups)[number]["names"][number];

export const kPermissions: readonly Permission[] = kPermissionGroups.flatMap((g) => [...g.names]);

// The owner holds everything; otherwise a room's override wins over the channel's list.
export function holdsPermission(channel: Channel, permission: Permission, roomId?: string): boolean {
  if (channel.owner) return true;
  if (roomId !== undefined) {
    const override = channel.permissionOverrides[roomId]?.[permission];
    if (override !== undefined) return override;
  }
  return channel.permissions.includes(permission);
}

// Channels of older servers (no "defaultRoleId") have no participation limits.
export function hasParticipationLimits(channel: Channel): boolean {
  return channel.defaultRoleId !== undefined;
}
