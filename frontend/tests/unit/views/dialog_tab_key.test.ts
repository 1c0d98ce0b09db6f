import { describe, expect, it } from "vitest";
import { isTabKey } from "../../../src/views/dialog";

// The keys the engines report for Tab and its neighbours (WebKitGTK gives Shift+Tab no name).
describe("isTabKey", () => {
  const cases: [string, string, boolean][] = [
    ["Tab", "Tab", true],
    ["Unidentified", "Tab", true],
    ["Unidentified", "KeyQ", false],
    ["Enter", "Enter", false],
    ["Escape", "Tab", false],
  ];
  it.each(cases)("key %s, code %s: %s", (key, code, want) => {
    expect(isTabKey({ key, code })).toBe(want);
  });
});
