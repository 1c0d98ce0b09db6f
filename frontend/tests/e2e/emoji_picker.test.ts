// The emoji picker in a real window: it opens above the composer, right-aligned with it and no
// taller than the room above it; chosen emoji land at the caret; Escape closes it.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, openPage, shot, signInByEmail, startStack, type ServiceAccount, type Stack } from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let page: Page;
let me: ServiceAccount;

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser();
  me = await createAccount(stack.devOrigin, `picker-${Date.now()}@mervik.local`, "Эмма");
  await control(stack.devOrigin, "/control/commands", { account: me.email, command: { type: "create", name: "Смайлы", targets: [], browse: false } });
  page = await openPage(browser.context, stack.launchUrl);
  await signInByEmail(page, me);
}, 120000);

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

it("puts emoji into the draft from the picker above the composer", async () => {
  await page.click('#rooms li.channel .channel-name:text-is("Смайлы")');
  await page.waitForSelector("#draft:not([disabled])");
  await page.fill("#draft", "до после");
  await page.evaluate(() => document.querySelector<HTMLTextAreaElement>("#draft")!.setSelectionRange(2, 2));
  await page.click("#emoji-button");
  const picker = page.locator("#emoji-picker");
  await picker.waitFor();
  const box = (await picker.boundingBox())!;
  const composer = (await page.locator("#composer").boundingBox())!;
  expect(box.y + box.height).toBeLessThanOrEqual(composer.y + 1);
  expect(Math.abs(box.x + box.width - (composer.x + composer.width))).toBeLessThan(2);
  expect(box.y).toBeGreaterThanOrEqual(0);
  await shot(page, "emoji-picker.png");
  await page.click('#emoji-picker .emoji-cell[title="Огонь"]');
  await page.click('#emoji-picker .emoji-cell[title="Ракета"]');
  expect(await page.inputValue("#draft")).toBe("до🔥🚀 после");
  await page.keyboard.press("Escape");
  await picker.waitFor({ state: "detached" });
}, 60000);
