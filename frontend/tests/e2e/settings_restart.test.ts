// A restarted client comes back online with the account after saving settings, whatever the
// save changed: the server's privacy values, the page's own preferences, the profile, or all of
// them at once. A second window of the user opened meanwhile is not a restart: the account is open
// in the first, so that window stays on the sign-in panel showing it as in another window.

import { afterAll, beforeAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { accountRows, createAccount, launchBrowser, openPage, startStack, signInByEmail, waitOnline, type Stack } from "./harness";
import { waitAccount } from "./voice_probe";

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

// Application changes: [checkbox, checked after the change].
type AppChange = [string, boolean][];
const kLogo: AppChange = [["#pref-sidebar-logo", false]];
const kEvery: AppChange = [
  ["#pref-sidebar-logo", false],
  ["#pref-notifications", false],
  ["#pref-tray", true],
  ["#pref-autostart", true],
  ["#pref-start-hidden", true],
];
const cases: { name: string; privacy: boolean; app: AppChange; nickname?: string }[] = [
  { name: "privacy, application and profile", privacy: true, app: kLogo, nickname: "Новое имя" },
  { name: "profile", privacy: false, app: [], nickname: "Новое имя" },
  { name: "privacy", privacy: true, app: [] },
  { name: "application", privacy: false, app: kLogo },
  { name: "privacy and application", privacy: true, app: kLogo },
  { name: "privacy and every application setting", privacy: true, app: kEvery },
];

it.each(cases)("after saving $name settings a restarted client is online with them", async ({ privacy, app, nickname }) => {
  const account = await createAccount(stack.devOrigin, `restart-${Date.now()}@mervik.local`, "Перезапуск");
  let client = await stack.startClient();
  let page = await openPage(browser.context, client.launchUrl);
  await signInByEmail(page, account);
  // The new client starts online with the previous case's account: wait for this one.
  await waitAccount(page, account.id);
  if (privacy) {
    await openTab(page, "privacy");
    await page.check("#pref-hide-last-seen");
  }
  if (app.length > 0) {
    await openTab(page, "app");
    for (const [box, on] of app) await page.setChecked(box, on);
  }
  if (nickname !== undefined) {
    await openTab(page, "profile");
    await page.fill("#pref-name", nickname);
  }
  await page.click("#prefs-save");
  await page.waitForSelector("#prefs", { state: "detached", timeout: 15000 });
  await page.close();
  expect(await client.stop()).toBe(0);

  client = await stack.startClient();
  page = await openPage(browser.context, client.launchUrl);
  await waitOnline(page, 20000);
  expect(await page.evaluate(() => (window as unknown as { mervikPage: { state: { subject: { value: string } } } }).mervikPage.state.subject.value)).toBe(account.id);
  await openTab(page, "privacy");
  expect(await page.isChecked("#pref-hide-last-seen")).toBe(privacy);
  await openTab(page, "app");
  for (const [box, on] of app) expect(await page.isChecked(box), box).toBe(on);
  await openTab(page, "profile");
  expect(await page.inputValue("#pref-name")).toBe(nickname ?? "Перезапуск");

  const other = await stack.startClient();
  const second = await openPage(browser.context, other.launchUrl);
  await second.waitForSelector(`#saved-accounts li.account-row[data-id="${account.id}"] .account-status`);
  expect(await second.$("#auth-panel")).not.toBeNull();
  expect((await accountRows(second, "#saved-accounts")).find((r) => r.id === account.id)).toMatchObject({ status: "В другом окне", disabled: true });
  await second.close();
  expect(await other.stop()).toBe(0);
  await page.close();
  expect(await client.stop()).toBe(0);
}, 90000);
