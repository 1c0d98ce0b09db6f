import { describe, expect, it } from "vitest";
import {
  canEdit,
  editSaveError,
  kEditBadLength,
  kEditTooLate,
  kEditUnavailable,
  type EditMessage,
  type EditSetting,
} from "../../../src/conversation/edit_window";

const kSent = "2026-03-14T09:00:00Z";
const kSentMs = Date.parse(kSent);
const own: EditMessage = {
  mine: true,
  time: kSent,
  sticker: false,
  stickerId: "",
  attachment: null,
  poll: null,
  forwardedFrom: undefined,
};
const direct: EditSetting = { chatKind: "direct", writingAllowed: true, editingSupported: true };

describe("canEdit", () => {
  it.each([
    { name: "just sent", elapsed: 0, ok: true },
    { name: "1 minute 59 seconds", elapsed: 119_000, ok: true },
    { name: "one millisecond before 2 minutes", elapsed: 119_999, ok: true },
    { name: "exactly 2 minutes", elapsed: 120_000, ok: false },
    { name: "2 minutes 1 second", elapsed: 121_000, ok: false },
    { name: "an hour", elapsed: 3_600_000, ok: false },
    { name: "a clock behind the server", elapsed: -5_000, ok: true },
  ])("own text message, $name after sending", ({ elapsed, ok }) => {
    expect(canEdit(own, direct, kSentMs + elapsed)).toBe(ok);
  });

  it.each([
    { name: "another author's message", message: { ...own, mine: false }, setting: direct },
    { name: "a link sticker", message: { ...own, sticker: true }, setting: direct },
    { name: "an uploaded sticker", message: { ...own, stickerId: "s1" }, setting: direct },
    { name: "an attachment", message: { ...own, attachment: { id: "f1" } }, setting: direct },
    { name: "a poll", message: { ...own, poll: { options: [], anonymous: false, myChoice: undefined } }, setting: direct },
    { name: "a forwarded message", message: { ...own, forwardedFrom: "" }, setting: direct },
    { name: "a call's chat", message: own, setting: { ...direct, chatKind: "call" as const } },
    { name: "no writing", message: own, setting: { ...direct, writingAllowed: false } },
    { name: "no server editing", message: own, setting: { ...direct, editingSupported: false } },
    { name: "an unparsable time", message: { ...own, time: "вчера" }, setting: direct },
  ])("refused for $name", ({ message, setting }) => {
    expect(canEdit(message, setting, kSentMs + 1000)).toBe(false);
  });

  it("allowed in channels", () => {
    expect(canEdit(own, { ...direct, chatKind: "channel" }, kSentMs + 1000)).toBe(true);
  });
});

describe("editSaveError", () => {
  it.each([
    { name: "a valid edit", message: own, text: "исправлено", elapsed: 60_000, error: null },
    { name: "text with spaces around", message: own, text: "  да  ", elapsed: 60_000, error: null },
    { name: "2000 characters", message: own, text: "я".repeat(2000), elapsed: 60_000, error: null },
    { name: "2 minutes 1 second", message: own, text: "исправлено", elapsed: 121_000, error: kEditTooLate },
    { name: "late and empty", message: own, text: "", elapsed: 121_000, error: kEditTooLate },
    { name: "late and not own", message: { ...own, mine: false }, text: "x", elapsed: 121_000, error: kEditTooLate },
    { name: "not own", message: { ...own, mine: false }, text: "x", elapsed: 60_000, error: kEditUnavailable },
    { name: "not own and empty", message: { ...own, mine: false }, text: "", elapsed: 60_000, error: kEditUnavailable },
    { name: "a sticker", message: { ...own, sticker: true }, text: "x", elapsed: 60_000, error: kEditUnavailable },
    { name: "empty text", message: own, text: "", elapsed: 60_000, error: kEditBadLength },
    { name: "only spaces", message: own, text: " \n\t ", elapsed: 60_000, error: kEditBadLength },
    { name: "2001 characters", message: own, text: "я".repeat(2001), elapsed: 60_000, error: kEditBadLength },
    { name: "2000 characters and spaces", message: own, text: ` ${"я".repeat(2000)} `, elapsed: 60_000, error: null },
  ])("$name", ({ message, text, elapsed, error }) => {
    expect(editSaveError(message, text, direct, kSentMs + elapsed)).toBe(error);
  });

  it("refuses when writing stopped while the dialog was open", () => {
    expect(editSaveError(own, "x", { ...direct, writingAllowed: false }, kSentMs + 1000)).toBe(kEditUnavailable);
  });
});
