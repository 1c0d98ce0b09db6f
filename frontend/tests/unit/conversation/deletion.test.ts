import { describe, expect, it } from "vitest";
import {
  canDelete,
  deleteConfirmation,
  inDisplayOrder,
  kDeleteNotAllowed,
  runDeletion,
  type DeleteMessage,
  type DeleteRun,
  type DeleteSetting,
} from "../../../src/conversation/deletion";
import type { Command } from "../../../src/protocol/commands";

const ownOnly: DeleteSetting = { ownDeletion: true, chatModeration: false, deletePermission: false };
const moderator: DeleteSetting = { ownDeletion: false, chatModeration: true, deletePermission: true };

describe("canDelete", () => {
  it.each([
    { name: "own with own deletion", mine: true, setting: ownOnly, ok: true },
    { name: "other's with own deletion", mine: false, setting: ownOnly, ok: false },
    { name: "own without own deletion", mine: true, setting: { ...ownOnly, ownDeletion: false }, ok: false },
    { name: "other's as moderator", mine: false, setting: moderator, ok: true },
    { name: "own as moderator", mine: true, setting: moderator, ok: true },
    { name: "permission without moderation", mine: false, setting: { ...moderator, chatModeration: false }, ok: false },
    { name: "moderation without permission", mine: false, setting: { ...moderator, deletePermission: false }, ok: false },
  ])("$name", ({ mine, setting, ok }) => {
    expect(canDelete({ id: "m", mine }, setting)).toBe(ok);
  });
});

describe("deleteConfirmation", () => {
  it.each([
    { mine: [true], title: "Удалить сообщение?", question: "У кого удалить?", selfOnly: true },
    { mine: [false], title: "Удалить сообщение?", question: "Удаление затронет всех участников чата.", selfOnly: false },
    { mine: [true, true, true], title: "Удалить выбранные сообщения (3)?", question: "У кого удалить?", selfOnly: true },
    {
      mine: [true, false],
      title: "Удалить выбранные сообщения (2)?",
      question: "Удаление затронет всех участников чата.",
      selfOnly: false,
    },
  ])("$mine", ({ mine, title, question, selfOnly }) => {
    const chosen = mine.map((m, i) => ({ id: String(i), mine: m }));
    expect(deleteConfirmation(chosen)).toEqual({ title, question, selfOnlyOffered: selfOnly });
  });
});

describe("inDisplayOrder", () => {
  it("follows the list, not the order of choosing, and skips ids not in the list", () => {
    const list = ["a", "b", "c", "d"].map((id) => ({ id, mine: true }));
    expect(inDisplayOrder(list, new Set(["d", "x", "b", "a"]))).toEqual(["a", "b", "d"]);
  });
});

// A run over `list` whose sends resolve at once unless `failOn` names the message.
function harness(list: DeleteMessage[], setting: DeleteSetting, selfOnly: boolean, failOn = "") {
  const sent: Command[] = [];
  let inFlight = 0;
  let current = true;
  const run: DeleteRun = {
    room: "room-1",
    selfOnly,
    message: (id) => list.find((m) => m.id === id),
    setting: () => setting,
    current: () => current,
    send: async (command) => {
      expect(inFlight).toBe(0);
      inFlight++;
      await Promise.resolve();
      inFlight--;
      if (command.messageId === failOn) throw new Error("Сервер не ответил");
      sent.push(command);
      if (command.messageId === "stop-after") current = false;
    },
  };
  return { run, sent };
}

describe("runDeletion", () => {
  const mine = (id: string) => ({ id, mine: true });

  it("deletes three own messages for oneself one at a time in display order", async () => {
    const list = [mine("m1"), mine("m2"), mine("m3")];
    const { run, sent } = harness(list, ownOnly, true);
    const ids = inDisplayOrder(list, new Set(["m3", "m1", "m2"]));
    expect(await runDeletion(ids, run)).toEqual({ sent: 3, stopped: false, error: "" });
    expect(sent).toEqual(
      ["m1", "m2", "m3"].map((messageId) => ({ type: "deleteChatMessage", room: "room-1", messageId, selfOnly: true })),
    );
  });

  it("deletes for everyone without selfOnly", async () => {
    const list = [mine("m1"), { id: "m2", mine: false }];
    const { run, sent } = harness(list, { ...moderator, ownDeletion: true }, false);
    expect(await runDeletion(["m1", "m2"], run)).toEqual({ sent: 2, stopped: false, error: "" });
    expect(sent).toEqual([
      { type: "deleteChatMessage", room: "room-1", messageId: "m1" },
      { type: "deleteChatMessage", room: "room-1", messageId: "m2" },
    ]);
  });

  it.each([
    { name: "another's message for oneself", list: [mine("m1"), { id: "m2", mine: false }], setting: moderator, selfOnly: true, sent: 0 },
    { name: "another's message without moderation", list: [mine("m1"), { id: "m2", mine: false }], setting: ownOnly, selfOnly: false, sent: 1 },
    { name: "a message gone from the list", list: [mine("m1")], setting: ownOnly, selfOnly: false, sent: 1 },
  ])("fails on $name", async ({ list, setting, selfOnly, sent }) => {
    const h = harness(list, setting, selfOnly);
    expect(await runDeletion(["m1", "m2"], h.run)).toEqual({ sent, stopped: false, error: kDeleteNotAllowed });
    expect(h.sent).toHaveLength(sent);
  });

  it("stops when the chat or connection changes", async () => {
    const list = [mine("m1"), mine("stop-after"), mine("m3")];
    const { run, sent } = harness(list, ownOnly, false);
    expect(await runDeletion(["m1", "stop-after", "m3"], run)).toEqual({ sent: 2, stopped: true, error: "" });
    expect(sent.map((c) => c.messageId)).toEqual(["m1", "stop-after"]);
  });

  it("stops at a failed send with its text", async () => {
    const list = [mine("m1"), mine("m2"), mine("m3")];
    const { run, sent } = harness(list, ownOnly, false, "m2");
    expect(await runDeletion(["m1", "m2", "m3"], run)).toEqual({ sent: 1, stopped: false, error: "Сервер не ответил" });
    expect(sent.map((c) => c.messageId)).toEqual(["m1"]);
  });

  it("reads the setting again before each message", async () => {
    const list = [mine("m1"), mine("m2")];
    let setting = ownOnly;
    const h = harness(list, ownOnly, false);
    const run: DeleteRun = {
      ...h.run,
      setting: () => setting,
      send: async (command) => {
        await h.run.send(command);
        setting = { ...ownOnly, ownDeletion: false };
      },
    };
    expect(await runDeletion(["m1", "m2"], run)).toEqual({ sent: 1, stopped: false, error: kDeleteNotAllowed });
  });
});
