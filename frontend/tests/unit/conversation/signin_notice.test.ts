import { describe, expect, it } from "vitest";
import { displayedText, kServiceAccountId, localSigninTime, parseSigninNotice } from "../../../src/conversation/signin_notice";

const notice = (time: string, lines: Partial<Record<"first" | "ip" | "device", string>> = {}) =>
  [
    lines.first ?? "Выполнен вход в ваш аккаунт Mervik.",
    lines.ip ?? "IP-адрес: 203.0.113.7",
    `Время: ${time}`,
    lines.device ?? "Устройство: Firefox на Linux",
  ].join("\n");

describe("parseSigninNotice", () => {
  it.each([
    { name: "whole seconds", text: notice("2026-03-14 09:26:53 UTC"), iso: "2026-03-14T09:26:53.000Z" },
    { name: "T separator", text: notice("2026-03-14T09:26:53 UTC"), iso: "2026-03-14T09:26:53.000Z" },
    { name: "one fractional digit", text: notice("2026-03-14 09:26:53.5 UTC"), iso: "2026-03-14T09:26:53.500Z" },
    { name: "six fractional digits", text: notice("2026-03-14 09:26:53.123456 UTC"), iso: "2026-03-14T09:26:53.123Z" },
    { name: "leap day", text: notice("2024-02-29 23:59:59 UTC"), iso: "2024-02-29T23:59:59.000Z" },
    { name: "CRLF lines", text: notice("2026-03-14 09:26:53 UTC").replace(/\n/g, "\r\n"), iso: "2026-03-14T09:26:53.000Z" },
  ])("recognises $name", ({ text, iso }) => {
    const parsed = parseSigninNotice(text);
    expect(parsed).not.toBeNull();
    expect(parsed!.time.toISOString()).toBe(iso);
    expect(parsed!.address).toBe("203.0.113.7");
    expect(parsed!.device).toBe("Firefox на Linux");
  });

  it.each([
    { name: "seven fractional digits", text: notice("2026-03-14 09:26:53.1234567 UTC") },
    { name: "no UTC", text: notice("2026-03-14 09:26:53") },
    { name: "another zone", text: notice("2026-03-14 09:26:53 MSK") },
    { name: "no seconds", text: notice("2026-03-14 09:26 UTC") },
    { name: "empty fraction", text: notice("2026-03-14 09:26:53. UTC") },
    { name: "31 February", text: notice("2026-02-31 09:26:53 UTC") },
    { name: "hour 24", text: notice("2026-03-14 24:00:00 UTC") },
    { name: "month 13", text: notice("2026-13-01 09:26:53 UTC") },
    { name: "no full stop", text: notice("2026-03-14 09:26:53 UTC", { first: "Выполнен вход в ваш аккаунт Mervik" }) },
    { name: "other first line", text: notice("2026-03-14 09:26:53 UTC", { first: "Привет!" }) },
    { name: "empty address", text: notice("2026-03-14 09:26:53 UTC", { ip: "IP-адрес: " }) },
    { name: "missing device label", text: notice("2026-03-14 09:26:53 UTC", { device: "Firefox" }) },
    { name: "extra line", text: `${notice("2026-03-14 09:26:53 UTC")}\nещё` },
    { name: "three lines", text: notice("2026-03-14 09:26:53 UTC").split("\n").slice(0, 3).join("\n") },
    { name: "empty", text: "" },
  ])("rejects $name", ({ text }) => {
    expect(parseSigninNotice(text)).toBeNull();
  });
});

describe("localSigninTime", () => {
  it.each([
    { zone: "UTC", text: "14.03.2026, 09:26:53" },
    { zone: "Europe/Moscow", text: "14.03.2026, 12:26:53" },
    { zone: "America/New_York", text: "14.03.2026, 05:26:53" },
    { zone: "Asia/Tokyo", text: "14.03.2026, 18:26:53" },
  ])("$zone", ({ zone, text }) => {
    expect(localSigninTime(new Date("2026-03-14T09:26:53Z"), zone)).toBe(text);
  });

  it("crosses the date line into the next day", () => {
    expect(localSigninTime(new Date("2026-12-31T22:30:00Z"), "Europe/Moscow")).toBe("01.01.2027, 01:30:00");
  });
});

describe("displayedText", () => {
  const text = notice("2026-03-14 09:26:53.250 UTC");

  it("shows the service account's notice in local time", () => {
    expect(displayedText({ friendId: kServiceAccountId, text }, "Europe/Moscow")).toBe(
      [
        "Выполнен вход в ваш аккаунт Mervik.",
        "IP-адрес: 203.0.113.7",
        "Время: 14.03.2026, 12:26:53",
        "Устройство: Firefox на Linux",
      ].join("\n"),
    );
  });

  it.each([
    { name: "another author", friendId: "12345678", text },
    { name: "another text", friendId: kServiceAccountId, text: "Добро пожаловать в Mervik" },
    { name: "a broken notice", friendId: kServiceAccountId, text: notice("2026-02-30 09:26:53 UTC") },
  ])("leaves $name unchanged", ({ friendId, text }) => {
    expect(displayedText({ friendId, text }, "Europe/Moscow")).toBe(text);
  });
});
