// Where an outgoing file of the buffer was sent, as its menu names it.

import type { OutgoingFile } from "./files";

type Place = Pick<OutgoingFile, "call" | "direct" | "channelName" | "roomName">;

// `reachable`: the chat is still among the account's chats (else it cannot be shown).
export function placeLines(file: Place, reachable: boolean): string[] {
  if (!reachable) return [file.call !== "" ? "Чат звонка недоступен" : "Чат недоступен"];
  if (file.call !== "") return [`Звонок · ${file.call}`];
  if (file.direct !== "") return [`Личный чат · ${file.direct}`];
  // A channel's own chat has no room name of its own.
  return [`Канал · ${file.channelName}`, `Комната · ${file.roomName !== "" ? file.roomName : "Чат канала"}`];
}
