// The settings dialog against the real backend and service: a privacy value saved to the server
// and a preference kept by the page are what the dialog shows when opened again, and streamer
// mode turned on in one window reaches another window of the user.

import { afterAll, beforeAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { createAccount, launchBrowser, openPage, shot, signInByEmail, startStack, type Stack } from "./harness";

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

it("keeps each owner's choices and shares streamer mode with another window", async () => {
  const account = await createAccount(stack.devOrigin, `settings-${Date.now()}@mervik.local`, "Настройки");
  const page = await openPage(browser.context, stack.client.launchUrl);
  await signInByEmail(page, account);

  await openTab(page, "privacy");
  expect(await checked(page, "#pref-hide-last-seen")).toBe(false);
  await page.check("#pref-hide-last-seen");
  await openTab(page, "app");
  await page.uncheck("#pref-sidebar-logo");
  await page.waitForSelector("#prefs-changed");
  await page.click("#prefs-save");
  await page.waitForSelector("#prefs", { state: "detached", timeout: 15000 });

  await openTab(page, "privacy");
  expect(await checked(page, "#pref-hide-last-seen")).toBe(true);
  await openTab(page, "app");
  expect(await checked(page, "#pref-sidebar-logo")).toBe(false);
  expect(await page.$("#prefs-changed")).toBeNull();

  // A second window of the user (here on its sign-in panel, the account being in use in the
  // first) follows streamer mode at once.
  const other = await stack.startClient();
  const second = await openPage(browser.context, other.launchUrl);
  expect(await second.evaluate(() => document.documentElement.classList.contains("streamer-mode"))).toBe(false);
  await openTab(page, "privacy");
  await page.check("#pref-streamer-mode");
  await second.waitForSelector("html.streamer-mode", { state: "attached", timeout: 10000 });
  await page.uncheck("#pref-streamer-mode");
  await second.waitForSelector("html:not(.streamer-mode)", { state: "attached", timeout: 10000 });
  await shot(second, "settings-second-window.png");
  await second.close();
  expect(await other.stop()).toBe(0);
  await page.close();
}, 120000);
