import { describe, expect, it } from "vitest";
import { continuesGroup, dayKey, dayLabel, kGroupGapMs, timeline } from "../../../src/conversation/timeline";
import type { Message } from "../../../src/protocol/records";

// Local times, so the day boundaries do not depend on the machine's zone.
const at = (y: number, mo: number, d: number, h = 12, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s).toISOString();

function msg(id: string, time: string, extra: Partial<Message> = {}): Message {
  return {
    id,
    author: "a1",
    name: "Аня",
    friendId: "11111111",
    time,
    text: id,
    mine: false,
    revision: 0,
    receipt: undefined,
    clientTag: "",
    replyTo: "",
    quote: null,
    forwardedFrom: undefined,
    attachment: null,
    sticker: false,
    stickerId: "",
    poll: null,
    reactions: null,
    preview: null,
    ...extra,
  };
}

describe("day labels", () => {
  const now = new Date(2026, 11, 20, 15, 30);
  it.each([
    ["the same day, early", at(2026, 12, 20, 0, 0, 1), "Сегодня"],
    ["the same day, later than now", at(2026, 12, 20, 23, 59), "Сегодня"],
    ["the day before, late", at(2026, 12, 19, 23, 59), "Вчера"],
    ["the day before, just after midnight", at(2026, 12, 19, 0, 0, 1), "Вчера"],
    ["two days before", at(2026, 12, 18, 23, 59), "18 декабря"],
    ["earlier this year", at(2026, 3, 3), "3 марта"],
    ["another year", at(2025, 12, 31), "31 декабря 2025"],
    ["an unreadable time", "not a time", ""],
  ])("%s", (_, time, want) => {
    expect(dayLabel(time, now)).toBe(want);
  });

  it("counts yesterday across a month and a year boundary", () => {
    expect(dayLabel(at(2026, 2, 28, 22), new Date(2026, 2, 1, 9))).toBe("Вчера");
    expect(dayLabel(at(2025, 12, 31, 22), new Date(2026, 0, 1, 0, 5))).toBe("Вчера");
  });

  it("keys days by the local calendar", () => {
    expect(dayKey(at(2026, 12, 20, 0, 0, 1))).toBe(dayKey(at(2026, 12, 20, 23, 59, 59)));
    expect(dayKey(at(2026, 12, 20, 0, 0, 0))).not.toBe(dayKey(at(2026, 12, 19, 23, 59, 59)));
    expect(dayKey("nonsense")).toBe("");
  });
});

describe("grouping", () => {
  const base = at(2026, 12, 20, 10, 0);
  const later = (ms: number) => new Date(Date.parse(base) + ms).toISOString();
  it.each([
    ["the same author a minute later", msg("b", later(60_000)), true],
    ["the same author at the same instant", msg("b", base), true],
    ["the same author just under the gap", msg("b", later(kGroupGapMs - 1)), true],
    ["the same author at the gap", msg("b", later(kGroupGapMs)), false],
    ["another author", msg("b", later(1000), { author: "a2", name: "Боря" }), false],
    ["the same name but another author id", msg("b", later(1000), { author: "a2" }), false],
    ["an own message after someone else's", msg("b", later(1000), { mine: true }), false],
    ["an earlier time (out of order)", msg("b", later(-1000)), false],
    ["an unreadable time", msg("b", "?"), false],
  ])("%s", (_, current, want) => {
    expect(continuesGroup(msg("a", base), current)).toBe(want);
  });

  it("groups by name when the server sends no author id, and never across midnight", () => {
    expect(continuesGroup(msg("a", base, { author: "" }), msg("b", later(1000), { author: "" }))).toBe(true);
    expect(continuesGroup(msg("a", base, { author: "" }), msg("b", later(1000), { author: "", name: "Боря" }))).toBe(false);
    expect(continuesGroup(msg("a", at(2026, 12, 20, 23, 59)), msg("b", at(2026, 12, 21, 0, 1)))).toBe(false);
    expect(continuesGroup(null, msg("b", base))).toBe(false);
  });
});

describe("the timeline", () => {
  const now = new Date(2026, 11, 20, 18, 0);
  const shape = (rows: ReturnType<typeof timeline>) =>
    rows.map((r) => (r.kind === "day" ? `day:${r.label}` : `${r.message.id}${r.grouped ? "+" : ""}${r.olderFile ? " (older)" : ""}`));

  it("puts a separator before each day's first message and groups within days", () => {
    const list = [
      msg("m1", at(2026, 12, 18, 9, 0)),
      msg("m2", at(2026, 12, 19, 23, 58)),
      msg("m3", at(2026, 12, 19, 23, 59)),
      msg("m4", at(2026, 12, 20, 0, 1)),
      msg("m5", at(2026, 12, 20, 0, 2), { mine: true, author: "me", name: "Я" }),
      msg("m6", at(2026, 12, 20, 0, 3), { mine: true, author: "me", name: "Я" }),
      msg("m7", at(2026, 12, 20, 0, 20), { mine: true, author: "me", name: "Я" }),
    ];
    expect(shape(timeline(null, list, now))).toEqual(["day:18 декабря", "m1", "day:Вчера", "m2", "m3+", "day:Сегодня", "m4", "m5", "m6+", "m7"]);
  });

  it("keeps the older file message apart: nothing groups with it, and its day is not repeated", () => {
    const older = msg("old", at(2026, 12, 20, 8, 0));
    const list = [msg("m1", at(2026, 12, 20, 8, 1)), msg("m2", at(2026, 12, 20, 8, 2))];
    expect(shape(timeline(older, list, now))).toEqual(["day:Сегодня", "old (older)", "m1", "m2+"]);
  });

  it("draws messages with unreadable times without separators or groups", () => {
    expect(shape(timeline(null, [msg("a", "?"), msg("b", "?")], now))).toEqual(["a", "b"]);
    expect(timeline(null, [], now)).toEqual([]);
  });

  it("gives separators keys that stay unique and stable as pages come in front", () => {
    const page2 = [msg("m3", at(2026, 12, 20, 9)), msg("m4", at(2026, 12, 20, 10))];
    const page1 = [msg("m1", at(2026, 12, 19, 9)), msg("m2", at(2026, 12, 19, 10))];
    const keys = (rows: ReturnType<typeof timeline>) => rows.filter((r) => r.kind === "day").map((r) => (r.kind === "day" ? r.key : ""));
    expect(keys(timeline(null, page2, now))).toEqual(["day-m3"]);
    const both = keys(timeline(null, [...page1, ...page2], now));
    expect(both).toEqual(["day-m1", "day-m3"]);
    expect(new Set(both).size).toBe(both.length);
  });
});
