import { describe, expect, it } from "vitest";
import { handleError, type ErrorContext } from "../../../src/protocol/errors";
import { decodeEvent, type EventOf } from "../../../src/protocol/events";

interface Situation {
  restorePending?: boolean;
  profilePending?: string;
  callId?: string;
  separateChat?: boolean;
}

function recorder(s: Situation) {
  const log: string[] = [];
  const ctx: ErrorContext = {
    failSend: (tag, text) => log.push(`failSend ${tag} ${text}`),
    endHistoryRequest: () => log.push("endHistoryRequest"),
    openFailed: () => {
      log.push("openFailed");
      return s.restorePending === true;
    },
    separateChat: () => s.separateChat === true,
    rejectProfileSave: (command, text) => {
      if (command !== s.profilePending) return false;
      log.push(`rejectProfileSave ${command} ${text}`);
      return true;
    },
    endFriendRequest: (text) => log.push(`endFriendRequest ${text}`),
    friendProfileFailed: (text) => log.push(`friendProfileFailed ${text}`),
    dialogSaveEnded: (command) => log.push(`dialogSaveEnded ${command}`),
    stopVoice: () => log.push("stopVoice"),
    moderationNotice: (title, description) => log.push(`moderationNotice ${title} | ${description}`),
    callId: () => s.callId ?? "",
    hangup: (id) => log.push(`hangup ${id}`),
    notice: (text) => log.push(`notice ${text}`),
  };
  return { log, ctx };
}

function error(fields: Record<string, unknown>): EventOf<"error"> {
  const event = decodeEvent({ type: "error", ...fields });
  if (event?.type !== "error") throw new Error("not an error event");
  return event;
}

describe("error handling order", () => {
  it.each<{ name: string; fields: Record<string, unknown>; situation?: Situation; log: string[]; step: number }>([
    {
      name: "a message error fails its send and shows the text",
      fields: { command: "message", clientTag: "t1", text: "Слишком длинно" },
      log: ["failSend t1 Слишком длинно", "notice Слишком длинно"],
      step: 7,
    },
    {
      name: "a message error without text uses the generic failure",
      fields: { command: "message", clientTag: "t1" },
      log: ["failSend t1 Не удалось отправить сообщение"],
      step: 7,
    },
    { name: "older history ends the request", fields: { command: "olderHistory", text: "Нет истории" }, log: ["endHistoryRequest", "notice Нет истории"], step: 7 },
    {
      name: "join without a restore pending goes on to the notice",
      fields: { command: "join", text: "Нет доступа" },
      log: ["openFailed", "notice Нет доступа"],
      step: 7,
    },
    { name: "join with a restore pending stops", fields: { command: "join", text: "Нет доступа" }, situation: { restorePending: true }, log: ["openFailed"], step: 3 },
    {
      name: "browse on a server with separate chat is an open failure",
      fields: { command: "browse", text: "Нет" },
      situation: { separateChat: true, restorePending: true },
      log: ["openFailed"],
      step: 3,
    },
    { name: "browse on a server without separate chat is not", fields: { command: "browse", text: "Нет" }, situation: { restorePending: true }, log: ["notice Нет"], step: 7 },
    { name: "join on a server with separate chat is not", fields: { command: "join", text: "Нет" }, situation: { separateChat: true, restorePending: true }, log: ["notice Нет"], step: 7 },
    {
      name: "a pending profile save is rejected and nothing else",
      fields: { command: "setAbout", text: "Слишком длинно" },
      situation: { profilePending: "setAbout" },
      log: ["rejectProfileSave setAbout Слишком длинно"],
      step: 4,
    },
    {
      name: "an error for another profile command only shows the text",
      fields: { command: "setAvatar", text: "Плохая картинка" },
      situation: { profilePending: "setAbout" },
      log: ["notice Плохая картинка"],
      step: 7,
    },
    { name: "friend ends the add-friend request", fields: { command: "friend", text: "Не найден" }, log: ["endFriendRequest Не найден", "notice Не найден"], step: 7 },
    {
      name: "friend profile shows its failure",
      fields: { command: "getFriendProfile", text: "Ошибка" },
      log: ["friendProfileFailed Не удалось загрузить описание.", "notice Ошибка"],
      step: 7,
    },
    ...["renameChannel", "setRoomIcon", "setMemberPermissions", "saveChannelRole", "deleteChannelRole", "editRoomRole", "setMemberBadge", "removeChannelMember"].map((command) => ({
      name: `${command} ends its dialog's saving state`,
      fields: { command, text: "Нет права" },
      log: [`dialogSaveEnded ${command}`, "notice Нет права"],
      step: 7,
    })),
    {
      name: "voice removal shows the moderation notice and stops",
      fields: { command: "voice", reason: "removed", text: "Вас отключили", roomName: "Зал" },
      situation: { callId: "call1" },
      log: ["stopVoice", "moderationNotice Вас отключили | Вы отключены от эфира «Зал». Вы можете подключиться снова."],
      step: 6,
    },
    {
      name: "a voice failure during a call hangs up",
      fields: { command: "voice", text: "Эфир недоступен" },
      situation: { callId: "call1" },
      log: ["stopVoice", "hangup call1", "notice Эфир недоступен"],
      step: 7,
    },
    {
      name: "a voice transfer during a call does not hang up",
      fields: { command: "voice", reason: "transferred", text: "Эфир на другом устройстве" },
      situation: { callId: "call1" },
      log: ["stopVoice", "notice Эфир на другом устройстве"],
      step: 7,
    },
    {
      name: "a voice disconnect during a call does not hang up",
      fields: { command: "voice", reason: "disconnected", text: "Отключено" },
      situation: { callId: "call1" },
      log: ["stopVoice", "notice Отключено"],
      step: 7,
    },
    { name: "a voice failure outside a call", fields: { command: "voice", text: "Нет" }, log: ["stopVoice", "notice Нет"], step: 7 },
    { name: "any other command shows the text", fields: { command: "moveRoom", text: "Нельзя" }, log: ["notice Нельзя"], step: 7 },
  ])("$name", ({ fields, situation, log, step }) => {
    const r = recorder(situation ?? {});
    expect(handleError(error(fields), r.ctx)).toBe(step);
    expect(r.log).toEqual(log);
  });
});
