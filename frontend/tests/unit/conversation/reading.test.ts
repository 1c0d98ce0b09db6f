import { describe, expect, it } from "vitest";
import { countsAsUnread, readingDecision, type ReadingConditions } from "../../../src/conversation/reading";

const all: ReadingConditions = {
  online: true,
  keepMessagesUnread: false,
  away: false,
  unread: 3,
  attentive: true,
  atEnd: true,
  keepingNotificationPosition: false,
  serverTracked: true,
  newestId: "m9",
};

describe("reading rule", () => {
  it("sends read when every condition holds", () => {
    expect(readingDecision(all)).toBe("read");
  });

  it.each([
    { name: "offline", change: { online: false } },
    { name: "messages kept unread", change: { keepMessagesUnread: true } },
    { name: "away", change: { away: true } },
    { name: "nothing unread", change: { unread: 0 } },
    { name: "page hidden, unfocused or a dialog open", change: { attentive: false } },
    { name: "not at the end", change: { atEnd: false } },
    { name: "notification position kept", change: { keepingNotificationPosition: true } },
    { name: "empty list", change: { newestId: "" } },
  ])("does nothing when $name", ({ change }) => {
    expect(readingDecision({ ...all, ...change })).toBe("none");
    expect(readingDecision({ ...all, ...change, serverTracked: false })).toBe("none");
  });

  it("drops the mark locally when only the server count is missing", () => {
    expect(readingDecision({ ...all, serverTracked: false })).toBe("drop");
  });
});

describe("incoming unread", () => {
  it.each([
    { keepMessagesUnread: false, readingAtEnd: true, away: false, want: false },
    { keepMessagesUnread: true, readingAtEnd: true, away: false, want: true },
    { keepMessagesUnread: false, readingAtEnd: false, away: false, want: true },
    { keepMessagesUnread: false, readingAtEnd: true, away: true, want: true },
  ])("keep=$keepMessagesUnread reading=$readingAtEnd away=$away → $want", ({ want, ...c }) => {
    expect(countsAsUnread(c)).toBe(want);
  });
});
