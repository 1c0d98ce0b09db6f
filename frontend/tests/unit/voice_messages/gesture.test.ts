import { describe, expect, it } from "vitest";
import { RecordGesture, type GestureActions } from "../../../src/voice_messages/gesture";

function setup(canOpen = true) {
  const calls: string[] = [];
  const timers: { ms: number; fn: () => void; stopped: boolean }[] = [];
  let allowed = canOpen;
  const actions: GestureActions = {
    canOpen: () => allowed,
    openHold: () => calls.push("hold"),
    openFree: () => calls.push("free"),
    lock: () => calls.push("lock"),
    release: () => calls.push("release"),
    cancel: () => calls.push("cancel"),
    later: (ms, fn) => {
      const t = { ms, fn, stopped: false };
      timers.push(t);
      return () => (t.stopped = true);
    },
  };
  const gesture = new RecordGesture(actions);
  const fire = () => timers.filter((t) => !t.stopped).forEach((t) => t.fn());
  return { gesture, calls, timers, fire, forbid: () => (allowed = false) };
}

const press = { pointerId: 1, isPrimary: true, button: 0, clientY: 500 };

describe("the record button's gesture", () => {
  it("opens in hold mode after the 100 ms animation and sends on release", () => {
    const { gesture, calls, timers, fire } = setup();
    expect(gesture.down(press)).toBe(true);
    expect(timers.map((t) => t.ms)).toEqual([100]);
    expect(calls).toEqual([]);
    fire();
    expect(calls).toEqual(["hold"]);
    gesture.up({ pointerId: 1 });
    expect(calls).toEqual(["hold", "release"]);
    expect(gesture.phase).toBe("idle");
  });

  it("locks when the held pointer moves up 64 pixels, and then release does nothing", () => {
    const { gesture, calls, fire } = setup();
    gesture.down(press);
    fire();
    gesture.move({ pointerId: 1, clientY: 437 });
    expect(calls).toEqual(["hold"]);
    gesture.move({ pointerId: 2, clientY: 0 });
    expect(calls).toEqual(["hold"]);
    gesture.move({ pointerId: 1, clientY: 436 });
    expect(calls).toEqual(["hold", "lock"]);
    gesture.up({ pointerId: 1 });
    expect(calls).toEqual(["hold", "lock"]);
  });

  it.each([
    { name: "released during the animation", end: (g: RecordGesture) => g.up({ pointerId: 1 }) },
    { name: "cancelled during the animation", end: (g: RecordGesture) => g.cancelPointer({ pointerId: 1 }) },
    { name: "the page hidden during the animation", end: (g: RecordGesture) => g.hidden() },
  ])("opens nothing when $name", ({ end }) => {
    const { gesture, calls, timers, fire } = setup();
    gesture.down(press);
    end(gesture);
    expect(timers[0]!.stopped).toBe(true);
    fire();
    expect(calls).toEqual([]);
    expect(gesture.phase).toBe("idle");
  });

  it("cancels the recording when the held pointer is cancelled", () => {
    const { gesture, calls, fire } = setup();
    gesture.down(press);
    fire();
    gesture.cancelPointer({ pointerId: 1 });
    expect(calls).toEqual(["hold", "cancel"]);
  });

  it("cancels the press when writing became impossible during the animation", () => {
    const { gesture, calls, fire, forbid } = setup();
    gesture.down(press);
    forbid();
    fire();
    expect(calls).toEqual([]);
    expect(gesture.phase).toBe("idle");
  });

  it.each([
    { name: "a secondary pointer", e: { ...press, isPrimary: false } },
    { name: "the right button", e: { ...press, button: 2 } },
  ])("ignores $name", ({ e }) => {
    const { gesture, timers } = setup();
    expect(gesture.down(e)).toBe(false);
    expect(timers).toEqual([]);
  });

  it("opens free mode on a keyboard click, unless it may not open", () => {
    const open = setup();
    open.gesture.keyboardClick();
    expect(open.calls).toEqual(["free"]);
    const closed = setup(false);
    closed.gesture.keyboardClick();
    expect(closed.calls).toEqual([]);
  });
});
