// The settings tab «Файлы» against the real backend and service: the media cache, the account's
// downloaded attachments and the file buffer with the service's limit, reloaded when the service
// says the files changed.

import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { artifactsDir, control, createAccount, launchBrowser, signInByEmail, startStack, type Stack } from "./harness";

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

const text = (selector: string) => `document.querySelector(${JSON.stringify(selector)})?.textContent ?? ""`;

it("shows the file buffer and follows the service's changes", async () => {
  const account = await createAccount(stack.devOrigin, `files-${Date.now()}@mervik.local`, "Файлы");
  const page = await browser.context.newPage();
  await page.goto(stack.launchUrl);
  await page.waitForSelector(".app-root[data-started]");
  await signInByEmail(page, account);

  await page.click("#open-settings");
  await page.waitForSelector("#prefs #tab-files[aria-selected=true]");
  await page.waitForFunction(`${text("#files-buffer .files-size")} === "Занято 0 Б из 512 МБ"`, undefined, { timeout: 10000 });
  await page.waitForFunction(`${text("#files-local .files-size")}.startsWith("На диске занято")`, undefined, { timeout: 10000 });
  await page.waitForFunction(`${text("#files-cache .files-size")}.startsWith("На диске занято")`, undefined, { timeout: 10000 });
  expect(await page.textContent("#files-buffer .outgoing-files")).toBe("Нет файлов в очереди на доставку.");
  // Nothing downloaded yet: nothing to delete.
  expect(await page.isDisabled("#clear-local")).toBe(true);
  await page.screenshot({ path: join(artifactsDir(), "files-tab.png") });

  // A smaller buffer, and the service telling the page its files changed.
  await control(stack.devOrigin, "/control/limits", { account: account.email, bufferLimit: 1024 * 1024 });
  await control(stack.devOrigin, "/control/events", { account: account.email, event: { type: "filesChanged" } });
  await page.waitForFunction(`${text("#files-buffer .files-size")} === "Занято 0 Б из 1 МБ"`, undefined, { timeout: 10000 });

  await page.click("#clear-media-cache");
  await page.waitForFunction(`${text("#files-cache .files-line")} === "Кеш очищен."`, undefined, { timeout: 10000 });
  await page.keyboard.press("Escape");
  await page.waitForSelector("#prefs", { state: "detached" });
});
