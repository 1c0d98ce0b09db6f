import { describe, expect, it } from "vitest";
import { ClientState } from "../../../src/state/client";
import { openAir } from "../../../src/voice/slot";

class Store {
  readonly values = new Map<string, unknown>();
  get<T>(key: string): T | undefined {
    return this.values.get(key) as T | undefined;
  }
  set(key: string, value: unknown): void {
    this.values.set(key, value);
  }
  remove(key: string): void {
    this.values.delete(key);
  }
}

function stateWith(chat: string, permissions: string[], extra: Record<string, unknown> = {}) {
  const s = new ClientState(new Store());
  s.apply(
    {
      type: "state",
      subject: "u1",
      self: "m1",
      name: "Я",
      friendId: "12345678",
      room: chat,
      rooms: [{ id: "c1", name: "Канал", permissions, rooms: [{ id: "r1", name: "Комната" }], ...extra }],
    },
    false,
  );
  return s;
}

describe("the air of the open chat", () => {
  it.each([
    ["a channel with the right", "c1", ["joinVoice", "muteMembers"], {}, "c1"],
    ["a channel without it", "c1", ["joinVoice"], {}, ""],
    ["a room of a channel", "r1", ["joinVoice", "muteMembers"], {}, "c1"],
    ["a room where a room override takes the right away", "r1", ["joinVoice", "muteMembers"], { permissionOverrides: { r1: { muteMembers: false } } }, ""],
  ])("%s: lifting the own restriction goes to %s", (_label, chat, permissions, extra, scope) => {
    const air = openAir(stateWith(chat, permissions, extra));
    expect(air?.liftScope).toBe(scope);
    expect(air?.canJoin).toBe(true);
  });
});
