// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { longTime } from "../../../src/desktop/moderation_queue";
import { Page } from "../../../src/page";
import { ModerationNotices } from "../../../src/desktop/moderation_notices";

afterEach(() => {
  document.body.innerHTML = "";
});

describe("long Russian times", () => {
  it.each([
    { iso: "2026-12-20T10:05:00Z", zone: "UTC", want: "20 декабря 2026 г. в 10:05" },
    { iso: "2026-03-01T23:30:00Z", zone: "Europe/Moscow", want: "2 марта 2026 г. в 02:30" },
    { iso: "", zone: "UTC", want: "" },
    { iso: "вчера", zone: "UTC", want: "" },
  ])("$iso in $zone", ({ iso, zone, want }) => {
    expect(longTime(iso, zone)).toBe(want);
  });
});

describe("the moderation notices dialog", () => {
  it("shows the notices one after another with their times", async () => {
    const page = new Page();
    const queue = page.desktop.moderation;
    const root = document.createElement("div");
    document.body.appendChild(root);
    await act(() => render(<ModerationNotices page={page} />, root));
    expect(root.querySelector("#moderation-dialog")).toBeNull();
    await act(() => {
      queue.push({ title: "Отправка сообщений запрещена", description: "Первое", at: "2026-12-20T10:00:00Z", until: "2026-12-20T18:00:00Z" });
      queue.push({ title: "Запрет на отправку сообщений снят", description: "Второе", at: "2026-12-20T18:00:00Z", until: "" });
    });
    expect(root.querySelector("#moderation-dialog-title")?.textContent).toBe("Отправка сообщений запрещена");
    expect(root.querySelector(".moderation-description")?.textContent).toBe("Первое");
    expect(root.querySelector(".moderation-at")?.textContent).toBe(longTime("2026-12-20T10:00:00Z"));
    expect(root.querySelector(".moderation-until")?.textContent).toBe(longTime("2026-12-20T18:00:00Z"));
    expect(page.modals.value).toEqual(["moderation-dialog"]);
    const next = root.querySelector<HTMLButtonElement>(".dialog-actions button")!;
    expect(next.textContent).toBe("Далее (1)");
    await act(() => next.click());
    expect(root.querySelector("#moderation-dialog-title")?.textContent).toBe("Запрет на отправку сообщений снят");
    expect(root.querySelector(".moderation-until")).toBeNull();
    const last = root.querySelector<HTMLButtonElement>(".dialog-actions button")!;
    expect(last.textContent).toBe("Понятно");
    await act(() => last.click());
    expect(root.querySelector("#moderation-dialog")).toBeNull();
    expect(page.modals.value).toEqual([]);
  });
});
