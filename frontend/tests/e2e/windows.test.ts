// Account windows: several client processes on the same user's folders. An account open in
// another window shows as "В другом окне" and cannot be chosen or opened again; ending that
// window (even by a crash) frees it at once; "Открыть в новом окне" for an account another window
// took meanwhile is refused with the new window's own answer; and a normal start while the stored
// active account is held elsewhere becomes a secondary window without an account.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import {
  accountRows,
  bridgeCall,
  control,
  createAccount,
  launchBrowser,
  noticeText,
  openPage,
  openSwitcher,
  shot,
  signInByEmail,
  startStack,
  waitOnline,
  type Stack,
} from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

const kInUse = "Аккаунт уже открыт в другом окне";

// Waits until the switcher's row of `id` has the status given ("" for a free account).
async function waitRowStatus(page: Page, id: string, status: string): Promise<void> {
  await page.waitForFunction(
    ({ id, status }) => {
      const row = document.querySelector(`#account-switcher li.account-row[data-id="${id}"]`);
      return row !== null && (row.querySelector(".account-status")?.textContent ?? "") === status;
    },
    { id, status },
  );
}

// Closes and opens the switcher again, so that it reads the saved accounts anew.
async function reopenSwitcher(page: Page): Promise<void> {
  if (await page.$("#account-switcher")) {
    await page.keyboard.press("Escape");
    await page.waitForSelector("#account-switcher", { state: "detached" });
  }
  await openSwitcher(page);
}

it("shows an account open in another window as in use and refuses to open it twice", async () => {
  const stamp = Date.now();
  const anna = await createAccount(stack.devOrigin, `anna-${stamp}@mervik.local`, "Анна");
  const bogdan = await createAccount(stack.devOrigin, `bogdan-${stamp}@mervik.local`, "Богдан");
  await control(stack.devOrigin, "/control/commands", { account: anna.email, command: { type: "create", name: "Канал Анны", targets: [], browse: false } });

  // The first window signs in both; the second account stays active there.
  const first = await openPage(browser.context, stack.launchUrl);
  await signInByEmail(first, anna);
  await signInByEmail(first, bogdan);
  await openSwitcher(first);
  await first.waitForFunction(() => document.querySelectorAll("#account-switcher li.account-row").length === 2);
  const annaId = (await accountRows(first)).find((r) => r.name === "Анна")!.id;
  const bogdanId = (await accountRows(first)).find((r) => r.name === "Богдан")!.id;
  expect(annaId).toMatch(/.+/);
  await waitRowStatus(first, annaId, "");

  // The window's own account cannot be opened in a new window: the child refuses to start.
  await expect(bridgeCall(first, "OpenAccountWindow", bogdanId)).rejects.toThrow(kInUse);

  // A second process opens Анна's account in its window.
  const annaWindow = await stack.startClient(["--account-window", annaId]);
  const second = await openPage(browser.context, annaWindow.launchUrl);
  expect(await bridgeCall(second, "IsSecondaryWindow")).toBe(true);
  await waitOnline(second);
  await second.waitForSelector("#rooms .channel-name >> text=Канал Анны");
  await openSwitcher(second);
  await waitRowStatus(second, bogdanId, "В другом окне");
  await waitRowStatus(second, annaId, "Активен");
  expect((await accountRows(second)).find((r) => r.id === bogdanId)).toMatchObject({ disabled: true, canOpenWindow: false });
  await shot(second, "windows-second-switcher.png");

  // In the first window Анна's row is in use: disabled, without "Открыть в новом окне".
  await first.bringToFront();
  await reopenSwitcher(first);
  await waitRowStatus(first, annaId, "В другом окне");
  expect((await accountRows(first)).find((r) => r.id === annaId)).toMatchObject({ disabled: true, canOpenWindow: false });
  await shot(first, "windows-in-use.png");
  // Choosing it anyway (past the disabled row) is refused by the client.
  await expect(bridgeCall(first, "SwitchAccount", annaId, "")).rejects.toThrow(kInUse);

  // Ending the second window, even by a crash, frees the account at once.
  await second.close();
  await annaWindow.kill();
  await reopenSwitcher(first);
  await waitRowStatus(first, annaId, "");
  expect((await accountRows(first)).find((r) => r.id === annaId)).toMatchObject({ disabled: false, canOpenWindow: true });

  // Another window takes the account while the switcher still offers "Открыть в новом окне":
  // the new window's refusal is shown, and the row turns "В другом окне".
  const again = await stack.startClient(["--account-window", annaId]);
  await first.click(`#account-switcher li.account-row[data-id="${annaId}"] >> text=Открыть в новом окне`);
  await expect.poll(() => noticeText(first), { timeout: 25000 }).toBe(kInUse);
  await waitRowStatus(first, annaId, "В другом окне");
  await shot(first, "windows-open-refused.png");
  // The first window itself is unaffected.
  expect(await first.textContent("#network-state")).toBe("В сети");
  await again.stop();

  // A normal start while the first window holds the stored active account: a secondary window
  // on the sign-in panel, where that account is in use and the other one free.
  const plain = await stack.startClient();
  const third = await openPage(browser.context, plain.launchUrl);
  expect(await bridgeCall(third, "IsSecondaryWindow")).toBe(true);
  await third.waitForSelector("#auth-panel");
  await third.waitForFunction(() => document.querySelectorAll("#saved-accounts li.account-row").length === 2);
  const panel = await accountRows(third, "#saved-accounts");
  expect(panel.find((r) => r.id === bogdanId)).toMatchObject({ status: "В другом окне", disabled: true, canOpenWindow: false });
  expect(panel.find((r) => r.id === annaId)).toMatchObject({ status: "", disabled: false, canOpenWindow: true });
  expect(await third.$("#home")).toBeNull();
  await shot(third, "windows-secondary-panel.png");
  // Choosing the free account there claims it: the first window sees it in use.
  await third.click(`#saved-accounts li.account-row[data-id="${annaId}"] .account-choose`);
  await waitOnline(third);
  await third.waitForSelector("#rooms .channel-name >> text=Канал Анны");
  await first.bringToFront();
  await reopenSwitcher(first);
  await waitRowStatus(first, annaId, "В другом окне");
  await third.close();
  await plain.stop();
}, 120000);
