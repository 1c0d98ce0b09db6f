// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { Page } from "../../../src/page";
import { AuthPanel } from "../../../src/accounts/signin";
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

async function setup(answers: Record<string, unknown>) {
  const backend = new FakeBackend((m) => {
    if (m === "LocalHistory") throw "нет";
    return answers[m] ?? null;
  }, ["Connect", "Accounts", "Send", "UpdateVersion", "UpdateState", "CheckForUpdate", "RestartForUpdate"]);
  const page = new Page();
  pages.push(page);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<AuthPanel page={page} />, root);
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
    await settle();
  });
  return { page, root, backend };
}

describe("the sign-in panel's restart button", () => {
  it("stays hidden while no update is ready", async () => {
    const { root, backend } = await setup({ Accounts: [], UpdateVersion: "1.0.0", UpdateState: { ready: "", restart: "" }, CheckForUpdate: "" });
    expect(backend.calls("CheckForUpdate")).toHaveLength(1);
    expect(root.querySelector<HTMLButtonElement>("#auth-restart-update")?.hidden).toBe(true);
  });

  it("shows for a ready update and restarts for it", async () => {
    const { page, root, backend } = await setup({ Accounts: [], UpdateVersion: "1.0.0", UpdateState: { ready: "", restart: "" }, CheckForUpdate: "1.1.0" });
    const button = root.querySelector<HTMLButtonElement>("#auth-restart-update")!;
    expect(button.hidden).toBe(false);
    expect(button.textContent).toBe("Перезапустить и обновить");
    expect(button.title).toBe("Перезапустить окна вне эфира. Остальные перезапустятся после эфира.");
    await act(async () => {
      button.click();
      await settle();
      await settle();
    });
    expect(backend.calls("RestartForUpdate")).toEqual([[]]);
    // The state is read at start and again after the restart.
    expect(backend.calls("UpdateState")).toHaveLength(2);
    expect(page.desktop.updates.restarting.value).toBe(false);
  });
});
