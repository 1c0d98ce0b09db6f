import { describe, expect, it } from "vitest";
import { attachButton, type AttachState } from "../../../../src/attachments/send/buttons";

const ready: AttachState = { writable: true, localMode: false, modes: true, polls: false, files: true, sending: false };

describe("the attach button", () => {
  it.each([
    ["ready", {}, false, "Прикрепить файл"],
    ["local history", { localMode: true, writable: false, files: false }, true, "Отправка доступна при подключении к сети"],
    ["polls offered", { polls: true }, false, "Прикрепить вложение"],
    ["polls offered, no file connection", { polls: true, files: false }, false, "Прикрепить вложение"],
    ["server without attachment modes", { modes: false }, true, "Для отправки вложений обновите сервер Mervik"],
    ["a file is being sent", { sending: true }, true, "Отправка файла…"],
    ["no file connection", { files: false }, true, "Прикрепить файл"],
    ["writing not allowed", { writable: false }, true, "Прикрепить файл"],
    ["writing not allowed, polls offered", { writable: false, polls: true }, true, "Прикрепить вложение"],
  ])("%s", (_name, change, disabled, title) => {
    expect(attachButton({ ...ready, ...change })).toEqual({ disabled, title });
  });
});
