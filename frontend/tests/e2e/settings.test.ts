// The settings dialog against the real backend and service: choices of each tab survive a
// restart of the client where they are kept (the server's privacy, the account's preferences,
// autostart), and streamer mode turned on in one window reaches another window of the user.

import { afterAll, beforeAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { createAccount, launchBrowser, openPage, shot, signInByEmail, startStack, waitOnline, type Client, type Stack } from "./harness";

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

async function openTab(page: Page, tab: string): Promise<void> {
  if (!(await page.$("#prefs"))) await page.click("#open-settings");
  await page.click(`#tab-${tab}`);
  await page.waitForSelector(`#tab-${tab}[aria-selected=true]`);
}

const checked = (page: Page, selector: string) => page.isChecked(selector);

it("keeps each tab's choices over a restart and shares streamer mode between windows", async () => {
  const account = await createAccount(stack.devOrigin, `settings-${Date.now()}@mervik.local`, "Настройки");
  let client: Client = stack.client;
  let page = await openPage(browser.context, client.launchUrl);
  await signInByEmail(page, account);

  await openTab(page, "privacy");
  expect(await checked(page, "#pref-hide-last-seen")).toBe(false);
  await page.check("#pref-hide-last-seen");
  await openTab(page, "app");
  await page.uncheck("#pref-sidebar-logo");
  await openTab(page, "profile");
  expect(await page.textContent("#own-id .own-id-value")).toBe(account.friendId);
  await page.fill("#pref-name", "Новое имя");
  await page.waitForSelector("#prefs-changed");
  await shot(page, "settings-profile.png");
  await page.click("#prefs-save");
  await page.waitForSelector("#prefs", { state: "detached", timeout: 15000 });

  await page.close();
  expect(await client.stop()).toBe(0);
  client = await stack.startClient();
  page = await openPage(browser.context, client.launchUrl);
  await waitOnline(page);
  await openTab(page, "privacy");
  expect(await checked(page, "#pref-hide-last-seen")).toBe(true);
  await openTab(page, "app");
  expect(await checked(page, "#pref-sidebar-logo")).toBe(false);
  await openTab(page, "profile");
  expect(await page.inputValue("#pref-name")).toBe("Новое имя");
  expect(await page.$("#prefs-changed")).toBeNull();

  // A second window of the user follows streamer mode at once.
  const other = await stack.startClient();
  const second = await openPage(browser.context, other.launchUrl);
  await waitOnline(second);
  expect(await second.evaluate(() => document.documentElement.classList.contains("streamer-mode"))).toBe(false);
  await openTab(page, "privacy");
  await page.check("#pref-streamer-mode");
  await second.waitForFunction(() => document.documentElement.classList.contains("streamer-mode"), undefined, { timeout: 10000 });
  await page.uncheck("#pref-streamer-mode");
  await second.waitForFunction(() => !document.documentElement.classList.contains("streamer-mode"), undefined, { timeout: 10000 });
  await second.close();
  expect(await other.stop()).toBe(0);
  await page.close();
}, 120000);
