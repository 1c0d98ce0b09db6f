// Signing up by e-mail through the page with the code the service mailed, then the friends
// view, friend requests and the channel list as the service reports them.

import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { artifactsDir, control, launchBrowser, startStack, type Stack } from "./harness";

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

async function openPage(launchUrl: string): Promise<Page> {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1100, height: 720 });
  await page.goto(launchUrl);
  await page.waitForURL(new URL(launchUrl).origin + "/");
  await page.waitForSelector(".app-root[data-started]");
  return page;
}

async function mailedCode(address: string): Promise<string> {
  for (let i = 0; i < 50; i++) {
    const { mail } = await control<{ mail: { to: string; purpose: string; code: string }[] }>(stack.devOrigin, `/control/mail?to=${encodeURIComponent(address)}`);
    const code = mail.filter((m) => m.purpose === "signup").at(-1)?.code;
    if (code) return code;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no sign-up code was mailed to ${address}`);
}

function shot(page: Page, name: string) {
  return page.screenshot({ path: join(artifactsDir(), name) });
}

it("signs up by e-mail and shows the service's friends, requests and channels", async () => {
  const stamp = Date.now();
  const email = `signup-${stamp}@mervik.local`;
  const alice = `alice-${stamp}@mervik.local`;
  const boris = `boris-${stamp}@mervik.local`;
  await control(stack.devOrigin, "/control/accounts", { email: alice, password: "alice-password-1", name: "Алиса" });
  await control(stack.devOrigin, "/control/accounts", { email: boris, password: "boris-password-1", name: "Борис" });

  const page = await openPage(stack.launchUrl);
  expect(await page.textContent("#auth-heading")).toBe("Вход в приложение");
  await shot(page, "signin-panel.png");

  await page.click("#auth-form >> text=Создать аккаунт");
  await page.waitForSelector("#email-dialog");
  expect(await page.textContent("#email-dialog-title")).toBe("Создание аккаунта");
  await page.fill("#email-address", email);
  await page.click("#email-submit");
  await page.waitForSelector("#email-dialog[role=dialog] >> text=Проверьте почту");
  expect(await page.textContent("#email-resend")).toMatch(/^Повторить через (60|59|58) с$/);
  await shot(page, "signin-email-verify.png");
  await page.fill("#email-code", await mailedCode(email));
  await page.fill("#email-password", "signup-password-123");
  await page.click("#email-submit");
  await page.waitForSelector("#email-dialog", { state: "detached" });

  // A new account may first need a nickname.
  await page.waitForFunction(
    () => !document.querySelector("#auth-panel") || !document.querySelector<HTMLElement>("#nickname-form")?.hidden,
    undefined,
    { timeout: 15000 },
  );
  if (await page.$("#auth-panel")) {
    await page.fill("#nickname", "Проверка");
    await page.click("#nickname-form button[type=submit]");
  }
  await page.waitForSelector("#home", { timeout: 15000 });
  expect(await page.textContent("#network-state")).toBe("В сети");
  expect(await page.textContent("#conn-badge")).toBe("В сети");

  const me = await control<{ friendId: string }>(stack.devOrigin, `/control/users?account=${encodeURIComponent(email)}`);
  await control(stack.devOrigin, "/control/friendships", { a: email, b: alice });
  await control(stack.devOrigin, "/control/commands", { account: boris, command: { type: "friend", friendId: me.friendId } });
  await control(stack.devOrigin, "/control/commands", { account: email, command: { type: "create", name: "Проверочный канал", targets: [], browse: false } });

  await page.waitForSelector("#home .friend-row >> text=Алиса");
  await page.waitForSelector("#request-section >> text=Борис");
  expect(await page.textContent("#request-section h2")).toBe("Заявка в друзья");
  expect(await page.textContent("#home-button .unread-badge")).toBe("1");
  await page.waitForSelector("#rooms .channel-name >> text=Проверочный канал");
  const channelId = await page.getAttribute("#rooms li.channel", "data-id");
  expect(channelId).toBeTruthy();
  await control(stack.devOrigin, "/control/commands", { account: email, command: { type: "createRoom", room: channelId, name: "Кинозал" } });
  // Rooms stay collapsed until the user expands the channel; the choice is kept for the account.
  await page.waitForSelector("#rooms .rooms-toggle[aria-label='Развернуть комнаты']");
  expect(await page.$("#rooms .room-name")).toBeNull();
  await page.click("#rooms .rooms-toggle");
  await page.waitForSelector("#rooms .room-name >> text=Кинозал");
  expect(await page.getAttribute("#rooms .rooms-toggle", "aria-label")).toBe("Свернуть комнаты");
  await shot(page, "friends-view.png");

  await page.click("#request-section >> text=Принять");
  await page.waitForSelector("#request-section", { state: "detached" });
  await page.waitForSelector("#home .friend-row >> text=Борис");
  const names = await page.$$eval("#home .friend-list .friend-name", (els) => els.map((e) => e.textContent));
  expect([...names].sort()).toEqual(["Алиса", "Борис"]);
  await shot(page, "friends-accepted.png");

  // The smallest supported window still shows the sidebar and the friends view side by side.
  await page.setViewportSize({ width: 780, height: 540 });
  const sidebar = await page.locator("#sidebar").boundingBox();
  const home = await page.locator("#home").boundingBox();
  expect(sidebar && home && sidebar.x + sidebar.width <= home.x + 1).toBe(true);
  expect(home!.width).toBeGreaterThan(400);
  await shot(page, "friends-780x540.png");

  // The account switcher lists the signed-in account as the active one.
  await page.click("#self-profile");
  await page.waitForSelector("#account-switcher");
  expect(await page.textContent("#account-switcher .account-status")).toBe("Активен");
  await shot(page, "account-switcher.png");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#account-switcher", { state: "detached" });
});
