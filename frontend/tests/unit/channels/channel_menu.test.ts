import { describe, expect, it } from "vitest";
import { channel } from "../../../src/protocol/records";
import { channelMenu } from "../../../src/channels/channel_menu";

describe("channel menu entries", () => {
  const make = (extra: Record<string, unknown>) => channel({ id: "c", name: "К", rooms: [{ id: "r", name: "Р" }], ...extra })!;
  it.each([
    { name: "the owner", extra: { owner: true }, room: false, want: ["Переименовать канал", "Изменить аватар канала", "Создать комнату", "Удалить канал"] },
    {
      name: "the owner on a server with roles",
      extra: { owner: true, defaultRoleId: "r0" },
      room: false,
      want: ["Переименовать канал", "Изменить аватар канала", "Создать комнату", "Роли", "Участники", "Удалить канал"],
    },
    { name: "a member with roles on the server", extra: { defaultRoleId: "r0" }, room: false, want: ["Покинуть канал"] },
    { name: "a member who may give badges", extra: { defaultRoleId: "r0", permissions: ["setMemberBadge"] }, room: false, want: ["Участники", "Покинуть канал"] },
    { name: "a member who may give badges on a server without roles", extra: { permissions: ["setMemberBadge"] }, room: false, want: ["Покинуть канал"] },
    { name: "a member who may change the picture", extra: { permissions: ["setChannelAvatar"] }, room: false, want: ["Изменить аватар канала", "Покинуть канал"] },
    { name: "a member", extra: {}, room: false, want: ["Покинуть канал"] },
    { name: "a member who may create rooms", extra: { permissions: ["createRoom"] }, room: false, want: ["Создать комнату", "Покинуть канал"] },
    { name: "the owner on a room", extra: { owner: true }, room: true, want: ["Переименовать комнату", "Изменить значок", "Удалить комнату"] },
    { name: "a member on a room", extra: { permissions: ["setRoomIcon"] }, room: true, want: ["Изменить значок"] },
    {
      name: "a room override that takes the permission away",
      extra: { permissions: ["renameRoom"], permissionOverrides: { r: { renameRoom: false } } },
      room: true,
      want: [],
    },
  ])("$name", ({ extra, room, want }) => {
    const c = make(extra);
    expect(channelMenu(c, room ? c.rooms[0] : undefined).map((e) => e.label)).toEqual(want);
  });
});
