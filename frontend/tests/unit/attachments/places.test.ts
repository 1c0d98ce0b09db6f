import { describe, expect, it } from "vitest";
import { placeLines } from "../../../src/attachments/places";

const none = { call: "", direct: "", channelName: "", roomName: "" };

describe("where an outgoing file went", () => {
  it.each<[string, Partial<typeof none>, boolean, string[]]>([
    ["a call", { call: "Созвон", channelName: "Клуб" }, true, ["Звонок · Созвон"]],
    ["a direct chat", { direct: "Борис" }, true, ["Личный чат · Борис"]],
    ["a room", { channelName: "Клуб", roomName: "Кино" }, true, ["Канал · Клуб", "Комната · Кино"]],
    ["the channel's own chat", { channelName: "Клуб" }, true, ["Канал · Клуб", "Комната · Чат канала"]],
    ["a chat that is gone", { channelName: "Клуб", roomName: "Кино" }, false, ["Чат недоступен"]],
    ["a direct chat that is gone", { direct: "Борис" }, false, ["Чат недоступен"]],
    ["a call chat that is gone", { call: "Созвон" }, false, ["Чат звонка недоступен"]],
  ])("%s", (_name, file, reachable, want) => {
    expect(placeLines({ ...none, ...file }, reachable)).toEqual(want);
  });
});
