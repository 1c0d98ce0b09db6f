import { describe, expect, it } from "vitest";
import type { ViewSetting } from "../../../src/conversation/chat_context";
import { menuEntries } from "../../../src/conversation/menu";
import { message as decodeMessage } from "../../../src/protocol/records";

const now = Date.parse("2026-03-01T12:00:00Z");
const fresh = new Date(now - 30_000).toISOString();

const full: ViewSetting = {
  online: true,
  writingAllowed: true,
  reactions: true,
  canReact: true,
  replies: true,
  forwarding: true,
  receipts: true,
  selection: true,
  desktop: true,
  direct: false,
  edit: { chatKind: "channel", writingAllowed: true, editingSupported: true },
  delete: { ownDeletion: true, chatModeration: false, deletePermission: false },
};

const own = decodeMessage({ id: "m1", mine: true, time: fresh, text: "hi", reactions: { counts: { "🔥": 1 }, mine: "🔥" } })!;
const other = decodeMessage({ id: "m2", mine: false, time: fresh, text: "hey" })!;

const kinds = (entries: ReturnType<typeof menuEntries>) => entries.map((e) => ("label" in e ? e.label : e.kind));

describe("message menu entries", () => {
  it.each([
    { name: "own fresh message, everything on", m: own, setting: full, want: ["reactions", "Ответить", "Переслать", "Выделить", "Редактировать", "Удалить сообщение"] },
    { name: "someone else's message", m: other, setting: full, want: ["reactions", "Ответить", "Переслать", "Выделить"] },
    { name: "moderator on someone else's", m: other, setting: { ...full, delete: { ownDeletion: false, chatModeration: true, deletePermission: true } }, want: ["reactions", "Ответить", "Переслать", "Выделить", "Удалить сообщение"] },
    { name: "no addReactions permission", m: other, setting: { ...full, canReact: false }, want: ["Ответить", "Переслать", "Выделить"] },
    { name: "writing not allowed", m: own, setting: { ...full, writingAllowed: false, edit: { ...full.edit, writingAllowed: false } }, want: ["reactions", "Переслать", "Выделить", "Удалить сообщение"] },
    { name: "old server", m: own, setting: { ...full, reactions: false, canReact: false, replies: false, forwarding: false, selection: false, edit: { ...full.edit, editingSupported: false }, delete: { ownDeletion: false, chatModeration: false, deletePermission: false } }, want: [] },
    { name: "offline", m: own, setting: { ...full, online: false, canReact: false, writingAllowed: false, edit: { ...full.edit, writingAllowed: false } }, want: ["Выделить"] },
  ])("$name", ({ m, setting, want }) => {
    expect(kinds(menuEntries(m, { setting, selected: false, olderFile: false, now }))).toEqual(want);
  });

  it("checks the current reaction and offers unselecting a selected message", () => {
    const entries = menuEntries(own, { setting: full, selected: true, olderFile: false, now });
    expect(entries[0]).toEqual({ kind: "reactions", current: "🔥" });
    expect(kinds(entries)).toContain("Снять выделение");
  });

  it("offers the older file message no reactions, reply, forward or selection", () => {
    expect(kinds(menuEntries(own, { setting: full, selected: false, olderFile: true, now }))).toEqual(["Редактировать", "Удалить сообщение"]);
  });

  describe("on a picture", () => {
    const picture = { id: "0".repeat(23) + "7", name: "кот.png", size: 1_572_864, width: 4000, height: 3000 };
    it.each([
      { name: "between the selection and the edit", m: own, olderFile: false, want: ["reactions", "Ответить", "Переслать", "Выделить", "Сохранить изображение", "Редактировать", "Удалить сообщение"] },
      { name: "on the older file message too", m: own, olderFile: true, want: ["Сохранить изображение", "Редактировать", "Удалить сообщение"] },
      { name: "even when nothing else applies", m: other, olderFile: true, want: ["Сохранить изображение"] },
    ])("offers saving it $name", ({ m, olderFile, want }) => {
      expect(kinds(menuEntries(m, { setting: full, selected: false, olderFile, now, image: picture }))).toEqual(want);
    });

    it.each([
      { image: picture, details: "1,5 МБ · 4000 × 3000 пикс." },
      // Not loaded yet: the size alone.
      { image: { ...picture, size: 2048, width: 0, height: 0 }, details: "2 КБ" },
    ])("gives its file and details: $details", ({ image, details }) => {
      const entry = menuEntries(other, { setting: full, selected: false, olderFile: false, now, image }).find((e) => e.kind === "saveImage");
      expect(entry).toEqual({ kind: "saveImage", label: "Сохранить изображение", image, details });
    });
  });

  it("stops offering the edit two minutes after sending", () => {
    const late = decodeMessage({ id: "m3", mine: true, time: new Date(now - 121_000).toISOString(), text: "x" })!;
    expect(kinds(menuEntries(late, { setting: full, selected: false, olderFile: false, now }))).not.toContain("Редактировать");
  });
});
