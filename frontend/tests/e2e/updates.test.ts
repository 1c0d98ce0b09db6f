// The update check of the settings against the real backend and service: the service has no
// release, so a manual check ends with the up-to-date line.

import { afterAll, beforeAll, expect, it } from "vitest";
import { createAccount, launchBrowser, openPage, signInByEmail, startStack, type Stack } from "./harness";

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

it("checks for updates from the settings and reports the installed release as the newest", async () => {
  const account = await createAccount(stack.devOrigin, `updates-${Date.now()}@mervik.local`, "Обновления");
  const page = await openPage(browser.context, stack.client.launchUrl);
  await signInByEmail(page, account);

  await page.click("#open-settings");
  await page.click("#tab-app");
  await page.waitForSelector("#tab-app[aria-selected=true]");
  await page.click("#check-updates");
  await page.waitForFunction(
    () => document.querySelector("#check-updates-status")?.textContent === "Установлена последняя версия.",
    undefined,
    { timeout: 30000 },
  );
  expect(await page.isDisabled("#check-updates")).toBe(false);
  await page.close();
}, 120000);
