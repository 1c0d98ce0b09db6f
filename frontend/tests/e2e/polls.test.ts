// A poll in a channel through the service: the owner creates it from the attach dialog, a
// member votes through the service, the owner votes from the card, and both votes show.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, openPage, shot, signInByEmail, startStack, type ServiceAccount, type Stack } from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let page: Page;
let me: ServiceAccount;
let friend: ServiceAccount;

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser();
  const stamp = Date.now();
  me = await createAccount(stack.devOrigin, `poll-owner-${stamp}@mervik.local`, "Полина");
  friend = await createAccount(stack.devOrigin, `poll-member-${stamp}@mervik.local`, "Степан");
  await control(stack.devOrigin, "/control/friendships", { a: me.email, b: friend.email });
  const member = await control<{ memberId: string }>(stack.devOrigin, `/control/users?account=${encodeURIComponent(friend.email)}`);
  await control(stack.devOrigin, "/control/commands", { account: me.email, command: { type: "create", name: "Опросы", targets: [member.memberId], browse: false } });
  page = await openPage(browser.context, stack.launchUrl);
  await signInByEmail(page, me);
}, 120000);

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

const total = (p: Page) => p.textContent("#history .poll-card .poll-total");

it("creates a poll, and votes from the service and from the card show on it", async () => {
  await page.click('#rooms li.channel .channel-name:text-is("Опросы")');
  await page.waitForSelector("#draft:not([disabled])");
  await page.click("#attach-button");
  await page.click("#attach-poll");
  await page.waitForSelector("#poll-editor");
  await page.fill("#poll-question", "Во сколько встречаемся?");
  const options = page.locator("#poll-editor .poll-option-input");
  await options.nth(0).fill("В шесть");
  await options.nth(1).fill("в шесть");
  await page.click("#poll-send");
  await page.waitForSelector('#poll-editor .poll-error:text-is("Варианты ответа должны отличаться.")');
  await options.nth(1).fill("В семь");
  await page.click("#poll-send");
  await page.waitForSelector("#poll-editor", { state: "detached" });

  const card = page.locator("#history .poll-card");
  await card.waitFor();
  expect(await card.locator(".poll-question").textContent()).toBe("Во сколько встречаемся?");
  expect(await card.locator(".poll-kind").textContent()).toBe("Открытый опрос");
  expect(await total(page)).toBe("0 голосов");
  const messageId = await card.getAttribute("data-message");
  const room = await page.getAttribute("#rooms li.channel", "data-id");
  expect(messageId).toBeTruthy();

  await control(stack.devOrigin, "/control/commands", { account: friend.email, command: { type: "votePoll", room, messageId, choice: 1 } });
  await page.waitForFunction(() => document.querySelector("#history .poll-card .poll-total")?.textContent === "1 голос", undefined, { timeout: 15000, polling: 100 });
  await card.locator(".poll-option").nth(0).click();
  await page.waitForFunction(() => document.querySelector("#history .poll-card .poll-total")?.textContent === "2 голоса", undefined, { timeout: 15000, polling: 100 });
  expect(await card.locator(".poll-option").nth(0).getAttribute("aria-pressed")).toBe("true");
  expect(await card.locator(".poll-option-share").allTextContents()).toEqual(["50%", "50%"]);
  await shot(page, "poll-card.png");

  await card.locator(".poll-chart").click();
  await page.waitForSelector("#poll-voters");
  expect(await page.locator("#poll-voters .poll-voter-name").allTextContents()).toEqual(["Полина", "Степан"]);
  const sent = await control<{ commands: { type: string }[] }>(stack.devOrigin, `/control/commands?account=${encodeURIComponent(me.email)}`);
  expect(sent.commands.filter((c) => c.type === "createPoll")).toHaveLength(1);
}, 120000);
