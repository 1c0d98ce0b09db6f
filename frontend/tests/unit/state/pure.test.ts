import { describe, expect, it } from "vitest";
import { avatarColors, initials, kAvatarColors } from "../../../src/state/avatar";
import { retryDelayMs } from "../../../src/state/backoff";
import { directColumn, entryCount, filterChannels, groupFriends, keepSame, presenceSections, roomIcon, kRoomIcons, sameData, unchanged } from "../../../src/state/lists";
import { awayText, badgeText, lastSeenText, presenceText, requestsHeading } from "../../../src/state/presence";
import { channel, directChat, friend } from "../../../src/protocol/records";

describe("reconnect delay", () => {
  it.each([
    [0, 1000],
    [1, 2000],
    [2, 4000],
    [3, 8000],
    [4, 15000],
    [5, 15000],
    [40, 15000],
    [-1, 1000],
    [Number.NaN, 1000],
  ])("after %s failures waits %s ms", (n, ms) => {
    expect(retryDelayMs(n)).toBe(ms);
  });
});

describe("avatar initials and colours", () => {
  it.each([
    ["Алиса", "А"],
    ["алиса петрова", "АП"],
    ["  anna  maria  smith ", "AS"],
    ["", "?"],
    ["   ", "?"],
    ["😀 smile", "😀S"],
  ])("initials of %j are %j", (name, want) => {
    expect(initials(name)).toBe(want);
  });

  it.each([
    ["", 0],
    ["A", 65 % 5],
    ["AB", (65 + 66) % 5],
    // 1042 + 1077 + 1088 + 1072 = 4279
    ["Вера", 4],
  ])("the colour pair of %j is pair %i", (name, index) => {
    expect(avatarColors(name)).toEqual(kAvatarColors[index]);
  });

  it("has the five pairs in order", () => {
    expect(kAvatarColors.map((c) => c.background)).toEqual(["#443126", "#273d38", "#393248", "#2b3945", "#433338"]);
    expect(kAvatarColors.map((c) => c.foreground)).toEqual(["#ffc096", "#a5d7c1", "#cec0e8", "#b0d1ea", "#eab9c5"]);
  });
});

describe("presence texts", () => {
  const now = new Date(2026, 5, 10, 14, 30, 0);
  const at = (d: Date) => d.toISOString();
  it.each([
    { name: "online", p: { online: true, away: false }, want: "В сети" },
    { name: "online playing", p: { online: true, away: true, steamGame: "Dota 2" }, want: "Играет в Dota 2" },
    { name: "game as an object", p: { online: true, away: false, steamGame: { name: "Portal" } }, want: "Играет в Portal" },
    { name: "away 5 minutes", p: { online: true, away: true, lastSeenAt: at(new Date(2026, 5, 10, 14, 24, 30)) }, want: "Нет на месте · 5 мин" },
    { name: "away without a time", p: { online: true, away: true }, want: "Нет на месте" },
    { name: "away with a bad time", p: { online: true, away: true, lastSeenAt: "soon" }, want: "Нет на месте" },
    { name: "offline today", p: { online: false, away: false, lastSeenAt: at(new Date(2026, 5, 10, 9, 5)) }, want: "Был(а) в сети сегодня в 09:05" },
    { name: "offline yesterday", p: { online: false, away: false, lastSeenAt: at(new Date(2026, 5, 9, 23, 59)) }, want: "Был(а) в сети вчера в 23:59" },
    { name: "offline earlier", p: { online: false, away: false, lastSeenAt: at(new Date(2026, 3, 3, 7, 0)) }, want: "Был(а) в сети 03.04.2026 в 07:00" },
    { name: "offline without a time", p: { online: false, away: false }, want: "Не в сети" },
    { name: "offline playing shows last seen", p: { online: false, away: false, steamGame: "X" }, want: "Не в сети" },
  ])("$name", ({ p, want }) => {
    expect(presenceText(p, now)).toBe(want);
  });

  it("counts whole minutes and never below zero", () => {
    expect(awayText(new Date(now.getTime() - 59_999).toISOString(), now)).toBe("Нет на месте · 0 мин");
    expect(awayText(new Date(now.getTime() + 120_000).toISOString(), now)).toBe("Нет на месте · 0 мин");
    expect(awayText(new Date(now.getTime() - 3_600_000).toISOString(), now)).toBe("Нет на месте · 60 мин");
    expect(lastSeenText("", now)).toBe("Не в сети");
  });

  it.each([
    [1, "Заявка в друзья"],
    [2, "Заявки в друзья · 2"],
    [11, "Заявки в друзья · 11"],
  ])("requests heading for %i", (n, want) => {
    expect(requestsHeading(n)).toBe(want);
  });

  it.each([
    [0, ""],
    [-3, ""],
    [1, "1"],
    [99, "99"],
    [100, "99+"],
    [5000, "99+"],
  ])("badge for %i is %j", (n, want) => {
    expect(badgeText(n)).toBe(want);
  });
});

const ch = (id: string, name: string, rooms: { id: string; name: string }[] = []) => channel({ id, name, rooms })!;

describe("channel search", () => {
  const list = [ch("c1", "Mervik Demo", [{ id: "r1", name: "Новости" }, { id: "r2", name: "Игры" }]), ch("c2", "Работа", [{ id: "r3", name: "Демо-стенд" }]), ch("c3", "Пусто")];
  it("counts channels and rooms together", () => {
    expect(entryCount(list)).toBe(6);
  });
  it.each([
    { q: "", want: [["c1", ["r1", "r2"]], ["c2", ["r3"]], ["c3", []]] },
    { q: "demo", want: [["c1", ["r1", "r2"]]] },
    { q: "ДЕМО", want: [["c2", ["r3"]]] },
    { q: "ИГР", want: [["c1", ["r2"]]] },
    { q: "  работа ", want: [["c2", ["r3"]]] },
    { q: "nothing", want: [] },
  ])("query $q", ({ q, want }) => {
    expect(filterChannels(list, q).map((v) => [v.channel.id, v.rooms.map((r) => r.id)])).toEqual(want);
  });
});

describe("direct-chat column", () => {
  const chats = [
    directChat({ id: "dm-a", name: "A", lastMessage: 10 })!,
    directChat({ id: "dm-b", name: "B", lastMessage: 30 })!,
    directChat({ id: "dm-c", name: "C", saved: true })!,
    directChat({ id: "dm-d", name: "D", lastMessage: 50, closed: true })!,
    directChat({ id: "dm-e", name: "E" })!,
  ];
  it.each([
    { pins: [], want: ["dm-b", "dm-a", "dm-c"] },
    { pins: ["dm-a"], want: ["dm-a", "dm-b", "dm-c"] },
    { pins: ["dm-c", "dm-a"], want: ["dm-c", "dm-a", "dm-b"] },
    { pins: ["dm-d", "dm-gone"], want: ["dm-b", "dm-a", "dm-c"] },
  ])("pins $pins", ({ pins, want }) => {
    expect(directColumn(chats, pins).map((c) => c.id)).toEqual(want);
  });
});

describe("friend groups", () => {
  it("puts present friends who play among the online ones and sorts by name", () => {
    const friends = [
      friend({ id: "1", name: "Вера", online: true })!,
      friend({ id: "2", name: "Алиса", online: true, away: true })!,
      friend({ id: "3", name: "Борис", online: true, away: true, steamGame: "Chess" })!,
      friend({ id: "4", name: "Глеб", online: false, away: true })!,
      friend({ id: "5", name: "Анна", online: true })!,
    ];
    const g = groupFriends(friends);
    expect(g.online.map((f) => f.name)).toEqual(["Анна", "Борис", "Вера"]);
    expect(g.away.map((f) => f.name)).toEqual(["Алиса"]);
    expect(g.offline.map((f) => f.name)).toEqual(["Глеб"]);
  });
});

describe("room icons", () => {
  it("has thirty keys, unique, with chat first", () => {
    expect(kRoomIcons).toHaveLength(30);
    expect(new Set(kRoomIcons.map(([k]) => k)).size).toBe(30);
    expect(kRoomIcons[0]).toEqual(["chat", "Чат (по умолчанию)"]);
    expect(kRoomIcons.at(-1)).toEqual(["moon", "Ночная комната"]);
  });
  it.each([
    ["rocket", "rocket"],
    ["", "chat"],
    ["ROCKET", "chat"],
    ["unknown", "chat"],
  ])("icon %j draws as %j", (key, want) => {
    expect(roomIcon(key)).toBe(want);
  });
});

describe("presence popup sections", () => {
  const names = (id: string) => ({ "1": "Яков", "2": "Борис" })[id] ?? id;
  const entry = (extra: Record<string, unknown>) => channel({ id: "x", name: "X", ...extra })!;
  it.each([
    { name: "an empty room", e: {}, room: true, separate: false, want: [["В комнате никого нет", []]] },
    {
      name: "a room with people and air",
      e: { onlineMembers: [{ name: "Вера" }, { name: "Алиса" }], voiceMembers: [{ name: "Борис" }] },
      room: true,
      separate: false,
      want: [["Сейчас в комнате", ["Алиса", "Вера"]], ["Сейчас в эфире", ["Борис"]]],
    },
    {
      name: "a channel with separate chat",
      e: { onlineMembers: [{ name: "жук" }, { name: "ёлка" }], chatMemberIds: ["1", "2"] },
      room: false,
      separate: true,
      want: [["Сейчас в сети", ["ёлка", "жук"]], ["Сейчас в чате", ["Борис", "Яков"]], ["Сейчас в эфире", []]],
    },
  ])("$name", ({ e, room, separate, want }) => {
    expect(presenceSections(entry(e), room, separate, names).map((s) => [s.title, s.names])).toEqual(want);
  });
});

describe("sameData", () => {
  const cases: [string, unknown, unknown, boolean][] = [
    ["equal primitives", 3, 3, true],
    ["NaN", NaN, NaN, true],
    ["different primitives", "a", "b", false],
    ["number and string", 1, "1", false],
    ["null and object", null, {}, false],
    ["undefined and null", undefined, null, false],
    ["nested equal", { a: [1, { b: "x" }], c: null }, { c: null, a: [1, { b: "x" }] }, true],
    ["nested differ", { a: [1, { b: "x" }] }, { a: [1, { b: "y" }] }, false],
    ["array lengths", [1, 2], [1, 2, 3], false],
    ["array and object", [1], { 0: 1 }, false],
    ["missing key", { a: 1 }, { b: 1 }, false],
    ["extra key", { a: 1 }, { a: 1, b: undefined }, false],
    ["maps equal", new Map([["a", 1]]), new Map([["a", 1]]), true],
    ["maps differ", new Map([["a", 1]]), new Map([["a", 2]]), false],
    ["map and object", new Map(), {}, false],
    ["sets equal", new Set(["a", "b"]), new Set(["b", "a"]), true],
    ["sets differ", new Set(["a"]), new Set(["b"]), false],
  ];
  it.each(cases)("%s", (_, a, b, want) => {
    expect(sameData(a, b)).toBe(want);
    expect(sameData(b, a)).toBe(want);
  });

  it("hands back the previous value only when the data is the same", () => {
    const prev = [{ id: "a" }];
    expect(unchanged(prev, [{ id: "a" }])).toBe(prev);
    const next = [{ id: "b" }];
    expect(unchanged(prev, next)).toBe(next);
  });
});

describe("keepSame", () => {
  const a = { id: "a", text: "один" };
  const b = { id: "b", text: "два" };
  const c = { id: "c", text: "три" };
  const previous = [a, b, c];
  const copy = <T,>(items: T[]) => items.map((x) => ({ ...x }));
  it("gives the previous list back when every element holds the same data in the same order", () => {
    expect(keepSame(previous, copy(previous))).toBe(previous);
  });
  it("keeps the unchanged elements' objects and takes the changed, new and moved ones", () => {
    const next = [{ ...a }, { id: "b", text: "два (изменено)" }, { ...c }, { id: "d", text: "четыре" }];
    const kept = keepSame(previous, next);
    expect(kept).not.toBe(previous);
    expect(kept[0]).toBe(a);
    expect(kept[1]).toBe(next[1]);
    expect(kept[2]).toBe(c);
    expect(kept[3]).toBe(next[3]);
    const moved = keepSame(previous, copy([c, a, b]));
    expect(moved).not.toBe(previous);
    expect(moved).toEqual([c, a, b]);
    expect(moved[0]).toBe(c);
    const shorter = keepSame(previous, copy([a, b]));
    expect(shorter).not.toBe(previous);
    expect(shorter[1]).toBe(b);
  });
  it("takes the next list as it is after an empty one", () => {
    const next = copy(previous);
    expect(keepSame([], next)).toBe(next);
  });
});
