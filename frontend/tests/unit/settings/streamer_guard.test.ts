// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { StreamerGuard } from "../../../src/settings/streamer_guard";

afterEach(() => {
  document.body.innerHTML = "";
  document.documentElement.classList.remove("streamer-mode");
});

function field(type: string): HTMLInputElement {
  const input = document.createElement("input");
  input.type = type;
  document.body.appendChild(input);
  return input;
}

function altF8(target: HTMLElement): boolean {
  const e = new KeyboardEvent("keydown", { key: "F8", altKey: true, bubbles: true, cancelable: true });
  target.dispatchEvent(e);
  return e.defaultPrevented;
}

describe("streamer guard", () => {
  it.each<[boolean, string, boolean]>([
    [true, "password", true],
    [true, "text", false],
    [false, "password", false],
  ])("streamer %s, %s field: Alt+F8 swallowed %s", (on, type, swallowed) => {
    const guard = new StreamerGuard();
    guard.apply(on, false);
    expect(altF8(field(type))).toBe(swallowed);
    expect(document.documentElement.classList.contains("streamer-mode")).toBe(on);
    guard.dispose();
  });

  it.each([
    [true, 1],
    [false, 0],
  ])("a focused password field is blurred and refocused only when another window (%s) turns it on", (external, blurs) => {
    const guard = new StreamerGuard();
    const input = field("password");
    input.focus();
    let blurred = 0;
    input.addEventListener("blur", () => blurred++);
    guard.apply(true, external);
    expect(blurred).toBe(blurs);
    expect(document.activeElement).toBe(input);
    guard.apply(true, external);
    expect(blurred).toBe(blurs);
    guard.dispose();
  });
});
