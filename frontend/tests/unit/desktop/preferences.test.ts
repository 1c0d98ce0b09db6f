import { describe, expect, it } from "vitest";
import { desktopChoices, notificationPrivacy } from "../../../src/desktop/preferences";

const store = (values: Record<string, unknown>) => ({ get: <T,>(key: string) => values[key] as T | undefined });

describe("the desktop choices of an account", () => {
  it.each([
    { name: "nothing stored", values: {}, account: "u1", want: { notifications: true, minimizeToTray: false } },
    { name: "both stored", values: { "mervik.preferences.u1": { notifications: false, minimizeToTray: true } }, account: "u1", want: { notifications: false, minimizeToTray: true } },
    { name: "mistyped values", values: { "mervik.preferences.u1": { notifications: "no", minimizeToTray: "yes" } }, account: "u1", want: { notifications: true, minimizeToTray: false } },
    { name: "a broken record", values: { "mervik.preferences.u1": "garbage" }, account: "u1", want: { notifications: true, minimizeToTray: false } },
    { name: "another account's record", values: { "mervik.preferences.u2": { notifications: false } }, account: "u1", want: { notifications: true, minimizeToTray: false } },
    { name: "no account", values: { "mervik.preferences.": { notifications: false } }, account: "", want: { notifications: true, minimizeToTray: false } },
  ])("$name", ({ values, account, want }) => {
    expect(desktopChoices(store(values), account)).toEqual(want);
  });

  it("survive a failing store", () => {
    const failing = {
      get: () => {
        throw new Error("storage gone");
      },
    };
    expect(desktopChoices(failing, "u1")).toEqual({ notifications: true, minimizeToTray: false });
    expect(notificationPrivacy(failing)).toBe("show");
    expect(desktopChoices(null, "u1")).toEqual({ notifications: true, minimizeToTray: false });
  });

  it.each([
    { values: { "mervik.notificationPrivacy": "hideMessage" }, want: "hideMessage" },
    { values: { "mervik.hideNotificationDetails": true }, want: "hideSenderAndMessage" },
    { values: { "mervik.notificationPrivacy": "show", "mervik.streamerMode": true }, want: "hideSenderAndMessage" },
    { values: { "mervik.streamerMode": "true" }, want: "show" },
  ])("privacy from $values", ({ values, want }) => {
    expect(notificationPrivacy(store(values))).toBe(want);
  });
});
