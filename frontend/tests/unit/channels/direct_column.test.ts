import { signal } from "@preact/signals";
import { describe, expect, it } from "vitest";
import { directColumnSignal } from "../../../src/channels/direct_column";
import { directChat, type DirectChat } from "../../../src/protocol/records";

const chat = (v: Record<string, unknown>) => directChat({ friendId: `f-${String(v.id)}`, ...v })!;

function setup() {
  const chats = signal<DirectChat[]>([chat({ id: "a", name: "A", lastMessage: 30 }), chat({ id: "b", name: "B", lastMessage: 20 }), chat({ id: "c", name: "C", lastMessage: 10 })]);
  const pins = signal<string[]>([]);
  const column = directColumnSignal(chats, pins);
  let notified = 0;
  const stop = column.subscribe(() => (notified += 1));
  notified = 0;
  const replace = (id: string, fields: Record<string, unknown>) => {
    chats.value = chats.value.map((d) => (d.id === id ? { ...d, ...fields } : d));
  };
  return { chats, pins, column, replace, notified: () => notified, stop };
}

describe("the direct-chat column signal", () => {
  it.each([
    { what: "the top chat gets a newer message", id: "a", fields: { lastMessage: 40 } },
    { what: "a chat gets a newer message that keeps its place", id: "b", fields: { lastMessage: 25 } },
    { what: "a chat's unread count or writing right changes", id: "c", fields: { unread: 4, canWrite: false } },
  ])("keeps its value when $what", ({ id, fields }) => {
    const s = setup();
    const before = s.column.value;
    s.replace(id, fields);
    expect(s.column.value).toBe(before);
    expect(s.notified()).toBe(0);
    expect(s.column.value.map((c) => c.id)).toEqual(["a", "b", "c"]);
    s.stop();
  });

  it.each([
    { what: "a newer message moves a chat up", change: (s: ReturnType<typeof setup>) => s.replace("c", { lastMessage: 50 }), want: ["c", "a", "b"], names: ["C", "A", "B"] },
    { what: "a pin moves a chat first", change: (s: ReturnType<typeof setup>) => (s.pins.value = ["b"]), want: ["b", "a", "c"], names: ["B", "A", "C"] },
    { what: "a renamed friend", change: (s: ReturnType<typeof setup>) => s.replace("b", { name: "Б" }), want: ["a", "b", "c"], names: ["A", "Б", "C"] },
    { what: "a closed chat leaves", change: (s: ReturnType<typeof setup>) => s.replace("a", { closed: true }), want: ["b", "c"], names: ["B", "C"] },
    {
      what: "a new chat joins",
      change: (s: ReturnType<typeof setup>) => (s.chats.value = [...s.chats.value, chat({ id: "d", name: "D", lastMessage: 15 })]),
      want: ["a", "b", "d", "c"],
      names: ["A", "B", "D", "C"],
    },
  ])("notifies with the new order when $what", ({ change, want, names }) => {
    const s = setup();
    change(s);
    expect(s.notified()).toBe(1);
    expect(s.column.value.map((c) => c.id)).toEqual(want);
    expect(s.column.value.map((c) => c.name)).toEqual(names);
    s.stop();
  });
});
