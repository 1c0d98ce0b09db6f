// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { Page } from "../../../src/page";
import { Runtime, kRuntime } from "../../../src/runtime";
import { OwnId, kOwnIdCopied, kOwnIdUnavailable } from "../../../src/accounts/own_id";
import { kTexts } from "../../../src/texts";
import { FakeBackend, settle } from "../fake_backend";

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  document.body.innerHTML = "";
});

// The view on a page whose shell copies when `copies`; no browser clipboard to fall back on.
async function setup(friendId: string, copies: boolean) {
  const backend = new FakeBackend((method) => (method === kRuntime.clipboardSetText ? copies : null), [kRuntime.clipboardSetText]);
  const page = new Page();
  pages.push(page);
  page.runtime = new Runtime(backend.bridge, { open: () => undefined, writeClipboard: () => Promise.reject(new Error("no")), close: () => undefined });
  page.state.friendId.value = friendId;
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<OwnId page={page} />, root);
    await settle();
  });
  return { page, root, backend };
}

async function copy(root: HTMLElement) {
  await act(async () => {
    root.querySelector<HTMLButtonElement>(".own-id-copy")!.click();
    await settle();
  });
}

describe("the own id", () => {
  it("says it is not available yet before the server gave one, with nothing to copy", async () => {
    const { root } = await setup("", true);
    expect(root.querySelector(".own-id-value")?.textContent).toBe(kOwnIdUnavailable);
    expect(root.querySelector(".own-id-copy")).toBeNull();
  });

  it("shows the id, masked in streamer mode, and copies it", async () => {
    const { page, root, backend } = await setup("48213756", true);
    const value = root.querySelector(".own-id-value")!;
    expect(value.textContent).toBe("48213756");
    expect(value.classList.contains("masked-id")).toBe(true);
    await copy(root);
    expect(backend.calls(kRuntime.clipboardSetText)).toEqual([["48213756"]]);
    expect(root.querySelector(".own-id-status")?.textContent).toBe(kOwnIdCopied);
    expect(page.notice.text.value).toBe("");
  });

  it("shows «Скрыт» instead of the id while streamer mode is on, at once", async () => {
    const { page, root } = await setup("48213756", true);
    await act(async () => {
      page.settings.streamerOn.value = true;
      await settle();
    });
    expect(root.querySelector(".own-id-value")?.textContent).toBe("Скрыт");
    expect(root.textContent).not.toContain("48213756");
    await act(async () => {
      page.settings.streamerOn.value = false;
      await settle();
    });
    expect(root.querySelector(".own-id-value")?.textContent).toBe("48213756");
  });

  it("reports a copy that failed", async () => {
    const { page, root } = await setup("48213756", false);
    await copy(root);
    expect(root.querySelector(".own-id-status")?.textContent).toBe("");
    expect(page.notice.text.value).toBe(kTexts.copyIdFailed);
  });

  it("forgets the copied mark when the id changes", async () => {
    const { page, root } = await setup("48213756", true);
    await copy(root);
    await act(async () => {
      page.state.friendId.value = "59321847";
      await settle();
    });
    expect(root.querySelector(".own-id-value")?.textContent).toBe("59321847");
    expect(root.querySelector(".own-id-status")?.textContent).toBe("");
  });
});
