import { describe, expect, it } from "vitest";
import { ConnectionSession, type ServerEvent } from "../../src/session";
import { FakeBackend } from "./fake_backend";

function setup() {
  const backend = new FakeBackend(() => null, ["Connect"]);
  const got: { event: ServerEvent; local: boolean }[] = [];
  let n = 0;
  const session = new ConnectionSession(backend.bridge, (event, local) => got.push({ event, local }), () => `attempt-${++n}`);
  return { backend, session, got };
}

describe("ConnectionSession", () => {
  it("has no attempt until one begins, and drops every event meanwhile", () => {
    const { backend, session, got } = setup();
    expect(session.id).toBe("");
    backend.emit("mervik", "", { type: "state" });
    expect(got).toEqual([]);
    expect(session.isCurrent("")).toBe(false);
  });

  it.each([
    { name: "the current attempt", id: "attempt-2", event: { type: "state" }, delivered: true },
    { name: "an earlier attempt", id: "attempt-1", event: { type: "offline" }, delivered: false },
    { name: "an unknown attempt", id: "attempt-9", event: { type: "state" }, delivered: false },
    { name: "no attempt id", id: "", event: { type: "state" }, delivered: false },
    { name: "a number as id", id: 2, event: { type: "state" }, delivered: false },
    { name: "an array instead of an object", id: "attempt-2", event: [1], delivered: false },
    { name: "null instead of an object", id: "attempt-2", event: null, delivered: false },
    { name: "text instead of an object", id: "attempt-2", event: "state", delivered: false },
  ])("routes an event of $name", ({ id, event, delivered }) => {
    const { backend, session, got } = setup();
    session.begin();
    expect(session.begin()).toBe("attempt-2");
    backend.emit("mervik", id, event);
    expect(got).toEqual(delivered ? [{ event, local: false }] : []);
  });

  it("drops late events of the old connection after a reconnect and all after the end", () => {
    const { backend, session, got } = setup();
    const first = session.begin();
    backend.emit("mervik", first, { type: "state", n: 1 });
    const second = session.begin();
    backend.emit("mervik", first, { type: "offline" });
    backend.emit("mervik", second, { type: "state", n: 2 });
    session.end();
    backend.emit("mervik", second, { type: "message" });
    expect(got.map((g) => g.event)).toEqual([
      { type: "state", n: 1 },
      { type: "state", n: 2 },
    ]);
    expect(session.isCurrent(second)).toBe(false);
  });

  it("marks local history objects and stops routing once disposed", () => {
    const { backend, session, got } = setup();
    const id = session.begin();
    session.deliverLocal({ type: "history", room: "r" });
    session.dispose();
    backend.emit("mervik", id, { type: "state" });
    expect(got).toEqual([{ event: { type: "history", room: "r" }, local: true }]);
  });

  it("makes canonical random ids by default", () => {
    const backend = new FakeBackend(() => null, []);
    const session = new ConnectionSession(backend.bridge, () => undefined);
    const a = session.begin();
    const b = session.begin();
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(b).not.toBe(a);
  });
});
