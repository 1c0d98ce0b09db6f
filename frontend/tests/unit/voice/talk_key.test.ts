import { describe, expect, it } from "vitest";
import { TalkKey, kTalkKeyFailed, type TalkBinding } from "../../../src/voice/talk_key";

const space: TalkBinding = { code: "Space", vk: 32, label: "Пробел" };
const mouse4: TalkBinding = { code: "Mouse3", vk: 5, label: "Кнопка мыши 4" };

function setup(backend: "none" | "true" | "false" | "fails" = "none") {
  const calls: unknown[][] = [];
  const answers: ((v: unknown) => void)[] = [];
  const failures: ((e: unknown) => void)[] = [];
  const listeners = new Map<string, (...a: unknown[]) => void>();
  const notices: string[] = [];
  const target = new EventTarget();
  const edges: boolean[] = [];
  const key = new TalkKey(
    {
      has: (m) => backend !== "none" && m === "WatchTalkKey",
      call: (_m, ...args) =>
        new Promise((resolve, reject) => {
          calls.push(args);
          answers.push(resolve);
          failures.push(reject);
        }),
      on: (name, fn) => {
        listeners.set(name, fn);
        return () => listeners.delete(name);
      },
      target: target as unknown as Window,
      notice: (t) => void notices.push(t),
    },
    (down) => edges.push(down),
    1000,
  );
  const flush = () => new Promise((r) => setTimeout(r, 0));
  const keyEvent = (type: string, code: string, repeat = false) => target.dispatchEvent(Object.assign(new Event(type), { code, repeat }));
  const mouseEvent = (type: string, button: number) => target.dispatchEvent(Object.assign(new Event(type), { button }));
  return { key, calls, answers, failures, listeners, notices, edges, flush, keyEvent, mouseEvent, target };
}

describe("TalkKey", () => {
  it("watches the page's own keys without the backend, ignoring repeats and other keys", () => {
    const t = setup();
    t.key.set(space);
    t.keyEvent("keydown", "Space");
    t.keyEvent("keydown", "Space", true);
    t.keyEvent("keydown", "KeyA");
    t.keyEvent("keyup", "Space");
    t.keyEvent("keydown", "Space");
    t.target.dispatchEvent(new Event("blur"));
    expect(t.edges).toEqual([false, true, false, true, false]);
  });

  it("maps mouse buttons by index", () => {
    const t = setup();
    t.key.set(mouse4);
    t.mouseEvent("mousedown", 0);
    t.mouseEvent("mousedown", 3);
    t.mouseEvent("mouseup", 3);
    expect(t.edges).toEqual([false, true, false]);
  });

  it("counts only the backend's edges of the current generation once it answered true", async () => {
    const t = setup("true");
    t.key.set(space);
    expect(t.calls).toEqual([[1001, 32]]);
    // Until the answer, the page's own events count.
    t.keyEvent("keydown", "Space");
    t.answers[0]!(true);
    await t.flush();
    t.keyEvent("keyup", "Space");
    const emit = t.listeners.get("mervik-talk-key")!;
    emit(1000, false);
    emit(1001, false);
    expect(t.edges).toEqual([false, true, false]);
  });

  it("stays on its own events when the backend answers false, and says when it failed", async () => {
    const a = setup("false");
    a.key.set(space);
    a.answers[0]!(false);
    await a.flush();
    a.keyEvent("keydown", "Space");
    expect(a.edges).toEqual([false, true]);
    const b = setup("fails");
    b.key.set(space);
    b.failures[0]!("нет");
    await b.flush();
    expect(b.notices).toEqual([kTalkKeyFailed]);
  });

  it("unbinds with a new generation and vk 0, and stops listening", async () => {
    const t = setup("true");
    t.key.set(space);
    t.key.set(space);
    t.key.set(null);
    expect(t.calls).toEqual([
      [1001, 32],
      [1002, 0],
    ]);
    expect(t.listeners.size).toBe(0);
    t.keyEvent("keydown", "Space");
    expect(t.edges).toEqual([false, false]);
  });
});
