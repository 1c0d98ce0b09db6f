// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { Page } from "../../../src/page";
import { kRuntime } from "../../../src/runtime";
import { AuthPanel, Dialogs } from "../../../src/accounts/signin";
import { kOpenURLFailedEvent } from "../../../src/unopened";
import { kAddressCopied, kAddressNotCopied } from "../../../src/views/unopened_link";
import { FakeBackend, settle } from "../fake_backend";

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) {
    p.desktop.dispose();
    p.dispose();
  }
  pages = [];
  document.body.innerHTML = "";
});

const kSignInAddress = "http://127.0.0.1:4000/register#challenge=c&port=5000&state=s&choose=1";

// A page with the sign-in panel and its dialogs. `Login` never answers (the backend waits for the
// website); runtime.OpenURL fails unless `opens`; the clipboard works when `copies`.
async function setup({ opens = false, copies = true } = {}) {
  const backend = new FakeBackend((method) => {
    if (method === "LocalHistory") throw "нет";
    if (method === "Accounts") return [];
    if (method === kRuntime.openURL && !opens) throw "Не удалось открыть браузер";
    if (method === kRuntime.clipboardSetText) return copies;
    return null;
  }, ["Connect", "Accounts", "Login", "CancelLogin", kRuntime.openURL, kRuntime.clipboardSetText]);
  const call = backend.bridge.call.bind(backend.bridge);
  backend.bridge.call = ((method: string, ...args: unknown[]) =>
    method === "Login" ? new Promise(() => undefined) : call(method, ...args)) as typeof backend.bridge.call;
  const page = new Page();
  pages.push(page);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(
      <>
        <AuthPanel page={page} />
        <Dialogs page={page} />
      </>,
      root,
    );
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
  });
  // Without a browser clipboard in jsdom, a refusing shell means nothing could copy.
  Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: () => Promise.reject(new Error("no")) } });
  return { page, root, backend };
}

function button(root: ParentNode, text: string): HTMLButtonElement {
  const found = [...root.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
  if (!found) throw new Error(`no button ${text}`);
  return found;
}

async function click(element: HTMLElement) {
  await act(async () => {
    element.click();
    await settle();
  });
}

describe("the browser sign-in dialog", () => {
  it("asks to finish in the browser while the address opened", async () => {
    const { root } = await setup();
    await click(button(root, "Войти через браузер"));
    const dialog = document.getElementById("browser-login-dialog")!;
    expect(dialog.textContent).toContain("Завершите вход в открывшемся окне браузера.");
    expect(dialog.querySelector(".address-field")).toBeNull();
  });

  it.each([
    { copies: true, status: kAddressCopied },
    { copies: false, status: kAddressNotCopied },
  ])("shows the failure and the address to copy when it did not open (copy works: $copies)", async ({ copies, status }) => {
    const { root, backend } = await setup({ copies });
    await click(button(root, "Войти через браузер"));
    await act(async () => {
      backend.emit(kOpenURLFailedEvent, kSignInAddress, "Не удалось открыть браузер");
      await settle();
    });
    const dialog = document.getElementById("browser-login-dialog")!;
    expect(dialog.querySelector("[role=alert]")?.textContent).toContain("Не удалось открыть браузер");
    expect(dialog.textContent).not.toContain("в открывшемся окне");
    expect(dialog.querySelector<HTMLInputElement>(".address-field")?.value).toBe(kSignInAddress);
    await click(button(dialog, "Скопировать"));
    expect(backend.calls(kRuntime.clipboardSetText)).toEqual([[kSignInAddress]]);
    expect(dialog.querySelector(".address-status")?.textContent).toBe(status);
  });

  it("forgets the address when cancelled, and ignores one that comes while it is closed", async () => {
    const { root, backend } = await setup();
    await click(button(root, "Войти через браузер"));
    await act(async () => {
      backend.emit(kOpenURLFailedEvent, kSignInAddress, "Не удалось открыть браузер");
      await settle();
    });
    await click(button(document.getElementById("browser-login-dialog")!, "Отменить"));
    expect(document.getElementById("browser-login-dialog")).toBeNull();
    expect(backend.calls("CancelLogin")).toHaveLength(1);
    await act(async () => {
      backend.emit(kOpenURLFailedEvent, kSignInAddress, "Не удалось открыть браузер");
      await settle();
    });
    await click(button(root, "Войти через браузер"));
    expect(document.getElementById("browser-login-dialog")!.querySelector(".address-field")).toBeNull();
    expect(document.getElementById("open-link-dialog")).toBeNull();
  });
});

describe("a link that did not open", () => {
  it("shows the reason and the address to copy", async () => {
    const { page, backend } = await setup();
    await act(async () => {
      page.runtime.openURL("https://example.org/страница");
      await settle();
    });
    const dialog = document.getElementById("open-link-dialog")!;
    expect(dialog.textContent).toContain("Не удалось открыть браузер. Скопируйте адрес");
    expect(dialog.querySelector<HTMLInputElement>(".address-field")?.value).toBe("https://example.org/страница");
    await click(button(dialog, "Скопировать"));
    expect(backend.calls(kRuntime.clipboardSetText)).toEqual([["https://example.org/страница"]]);
    expect(dialog.querySelector(".address-status")?.textContent).toBe(kAddressCopied);
    await click(button(dialog, "Закрыть"));
    expect(document.getElementById("open-link-dialog")).toBeNull();
  });

  it("shows nothing when the link opened", async () => {
    const { page, backend } = await setup({ opens: true });
    await act(async () => {
      page.runtime.openURL("https://example.org/");
      await settle();
    });
    expect(backend.calls(kRuntime.openURL)).toEqual([["https://example.org/"]]);
    expect(document.getElementById("open-link-dialog")).toBeNull();
  });
});
