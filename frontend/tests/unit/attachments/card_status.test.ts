import { describe, expect, it } from "vitest";
import { downloadLabel, statusLine, type CardFacts } from "../../../src/attachments/card_status";
import { kAutomaticDownloadLimit } from "../../../src/attachments/sizes";

const base: CardFacts = { connected: true, downloading: false, paused: false, copy: "", incoming: false, size: 1000, copies: false };
const big = kAutomaticDownloadLimit + 1;

describe("the status line of a card without a local copy", () => {
  // Each row also holds every later condition, so only the first match may decide.
  it.each<[string, Partial<CardFacts>, string]>([
    ["no connection, downloading", { connected: false, downloading: true, paused: true, copy: "unavailable" }, "Ожидает скачивания"],
    ["no connection", { connected: false, paused: true, copy: "unavailable", copies: true }, ""],
    ["downloading", { downloading: true, paused: true, copy: "unavailable", incoming: true, copies: true }, "Скачивание…"],
    ["paused by the user", { paused: true, copy: "unavailable", incoming: true, copies: true }, "Скачивание отменено"],
    ["copy status paused", { copy: "paused", incoming: true, copies: true }, "Скачивание отменено"],
    ["small incoming file", { incoming: true, size: kAutomaticDownloadLimit, copy: "unavailable", copies: true }, "Ожидает скачивания"],
    ["large incoming file, no source", { incoming: true, size: big, copy: "unavailable", copies: true }, "Нет доступных источников"],
    ["no source", { copy: "unavailable", copies: true }, "Нет доступных источников"],
    ["a copy is available", { copy: "available", copies: true }, ""],
    ["copies supported, status unknown", { copies: true }, "Проверка доступности…"],
    ["nothing known", {}, "Нет копии на устройстве"],
  ])("%s", (_name, facts, want) => {
    expect(statusLine({ ...base, ...facts })).toBe(want);
  });
});

describe("the download button", () => {
  it.each<[string, Partial<CardFacts>, string]>([
    ["paused by the user", { paused: true }, "Скачать снова"],
    ["copy status paused", { copy: "paused" }, "Скачать снова"],
    ["a copy available", { copy: "available" }, "Скачать"],
    ["a large incoming file with a copy", { copy: "available", incoming: true, size: big }, "Скачать"],
    ["a small incoming file arrives by itself", { copy: "available", incoming: true }, ""],
    ["a small incoming paused file arrives by itself", { paused: true, incoming: true }, ""],
    ["while downloading", { paused: true, downloading: true }, ""],
    ["without a connection", { paused: true, connected: false }, ""],
    ["no source", { copy: "unavailable" }, ""],
    ["nothing known", {}, ""],
  ])("%s", (_name, facts, want) => {
    expect(downloadLabel({ ...base, ...facts })).toBe(want);
  });
});
