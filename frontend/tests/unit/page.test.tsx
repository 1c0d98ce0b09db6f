// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "../../src/app";
import type { Bridge } from "../../src/bridge";
import { Page, kTexts } from "../../src/page";
import { kRuntime } from "../../src/runtime";
import { FakeBackend, settle } from "./fake_backend";

async function startPage(open: () => Promise<Bridge | null>) {
  const root = document.createElement("div");
  document.body.appendChild(root);
  const page = new Page();
  await act(async () => {
    render(<App page={page} />, root);
    await page.start(open);
  });
  return { page, root };
}

afterEach(() => {
  document.body.innerHTML = "";
  document.body.className = "";
  document.documentElement.className = "";
});

describe("the page shell", () => {
  it.each([
    { name: "no bridge", open: () => Promise.resolve(null) },
    { name: "a failing bridge", open: () => Promise.reject(new Error("refused")) },
    { name: "a bridge without Connect", open: () => Promise.resolve(new FakeBackend(() => null, ["Accounts"]).bridge) },
  ])("says to open the desktop app with $name", async ({ open }) => {
    const { root } = await startPage(open);
    expect(root.querySelector("#network-state")?.textContent).toBe(kTexts.offline);
    expect(root.querySelector("#notice")?.textContent).toBe(kTexts.noDesktop);
    expect(root.querySelector("#notice")?.hasAttribute("hidden")).toBe(false);
    expect(root.querySelector("#window-bar")).toBeNull();
    expect(root.querySelector("#auth-heading")?.textContent).toBe("Вход в приложение");
  });

  it("lists the saved accounts and shows the window bar in a frameless shell", async () => {
    const backend = new FakeBackend((method) => {
      if (method === "Accounts") return [{ id: "a1", name: "алиса" }, { id: 5 }, { id: "b2", name: "Борис" }];
      if (method === kRuntime.isMaximised) return true;
      return null;
    }, ["Connect", "Accounts", "IsSecondaryWindow", kRuntime.startMove, kRuntime.isMaximised, kRuntime.quit]);
    const { root } = await startPage(() => Promise.resolve(backend.bridge));
    const rows = [...root.querySelectorAll("#saved-accounts li")].map((li) => li.textContent);
    expect(rows).toEqual(["Аалиса", "ББорис"]);
    expect(root.querySelector("#window-bar")).not.toBeNull();
    expect(document.body.classList.contains("frameless")).toBe(true);
    expect(root.querySelector("#window-maximise")?.getAttribute("title")).toBe("Восстановить");
    expect(root.querySelector("#notice")?.hasAttribute("hidden")).toBe(true);
    await act(async () => {
      (root.querySelector("#window-close") as HTMLButtonElement).click();
      await settle();
    });
    expect(backend.calls(kRuntime.quit)).toEqual([[]]);
  });

  it("applies streamer mode from storage and follows other windows' changes", async () => {
    const backend = new FakeBackend((method) => {
      if (method === "StorageAll") return { "mervik.streamerMode": true };
      return method === "Accounts" ? [] : null;
    }, ["Connect", "Accounts", "StorageAll", "StorageSet", "StorageRemove"]);
    await startPage(() => Promise.resolve(backend.bridge));
    const root = document.documentElement;
    expect(root.classList.contains("streamer-mode")).toBe(true);
    backend.emit("mervik-storage", "mervik.streamerMode", false, "");
    expect(root.classList.contains("streamer-mode")).toBe(false);
    backend.emit("mervik-storage", "mervik.notificationPrivacy", "show", "");
    backend.emit("mervik-storage", "mervik.streamerMode", true, "");
    expect(root.classList.contains("streamer-mode")).toBe(true);
    backend.emit("mervik-storage", "mervik.streamerMode", null, "");
    expect(root.classList.contains("streamer-mode")).toBe(false);
  });

  it("goes online with a state of the current attempt and asks for the PIN when the connection needs it", async () => {
    let refuse = false;
    const backend = new FakeBackend((method) => {
      if (method === "Connect" && refuse) throw "Требуется PIN-код";
      return method === "Accounts" ? [] : null;
    }, ["Connect", "Accounts"]);
    const { page, root } = await startPage(() => Promise.resolve(backend.bridge));
    await act(() => page.connect());
    const [id] = backend.calls("Connect").at(-1)! as [string];
    await act(() => {
      backend.emit("mervik", "old-attempt", { type: "state" });
    });
    expect(root.querySelector("#network-state")?.textContent).toBe(kTexts.connecting);
    await act(() => {
      backend.emit("mervik", id, { type: "state" });
    });
    expect(root.querySelector("#network-state")?.textContent).toBe(kTexts.online);
    refuse = true;
    await act(() => page.connect());
    // A locked account goes back to the sign-in panel, which asks for the PIN.
    expect(root.querySelector("#login-status")?.textContent).toBe("Для входа в аккаунт введите PIN-код.");
  });
});
