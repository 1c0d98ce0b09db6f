// Two saved accounts in one window: the second is added through the account switcher, and
// choosing a row there switches the window to that account with its own channels and friends.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import {
  accountRows,
  control,
  createAccount,
  launchBrowser,
  openPage,
  openSwitcher,
  shot,
  signInByEmail,
  startStack,
  waitOnline,
  type ServiceAccount,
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

interface World {
  account: ServiceAccount;
  name: string;
  channel: string;
  friend: string;
}

async function makeWorld(stamp: number, key: string, name: string, channel: string, friend: string): Promise<World> {
  const account = await createAccount(stack.devOrigin, `${key}-${stamp}@mervik.local`, name);
  const other = await createAccount(stack.devOrigin, `${key}-friend-${stamp}@mervik.local`, friend);
  await control(stack.devOrigin, "/control/friendships", { a: account.email, b: other.email });
  await control(stack.devOrigin, "/control/commands", { account: account.email, command: { type: "create", name: channel, targets: [], browse: false } });
  return { account, name, channel, friend };
}

const channelNames = (page: Page) => page.$$eval("#rooms .channel-name", (els) => els.map((e) => e.textContent ?? ""));
const friendNames = (page: Page) => page.$$eval("#home .friend-list .friend-name", (els) => els.map((e) => e.textContent ?? ""));

// The window shows exactly this account's channel and friend.
async function expectShows(page: Page, world: World): Promise<void> {
  await page.waitForSelector(`#rooms .channel-name >> text=${world.channel}`);
  await page.waitForSelector(`#home .friend-row >> text=${world.friend}`);
  expect(await channelNames(page)).toEqual([world.channel]);
  expect(await friendNames(page)).toEqual([world.friend]);
}

it("adds a second account through the switcher and switches between the two", async () => {
  const stamp = Date.now();
  const first = await makeWorld(stamp, "first", "Первый", "Канал первого", "Вера");
  const second = await makeWorld(stamp, "second", "Второй", "Канал второго", "Глеб");

  const page = await openPage(browser.context, stack.launchUrl);
  expect(await page.textContent("#auth-heading")).toBe("Вход в приложение");
  await signInByEmail(page, first.account);
  await expectShows(page, first);

  await signInByEmail(page, second.account);
  await expectShows(page, second);
  await shot(page, "accounts-second.png");

  // Both rows: the current one is "Активен"; the other can be chosen or opened in its own window.
  await openSwitcher(page);
  await page.waitForFunction(() => document.querySelectorAll("#account-switcher li.account-row").length === 2);
  const rows = await accountRows(page);
  const current = rows.find((r) => r.status === "Активен");
  const other = rows.find((r) => r.status !== "Активен");
  expect(current).toMatchObject({ name: second.name, disabled: false, canOpenWindow: false });
  expect(other).toMatchObject({ name: first.name, status: "", disabled: false, canOpenWindow: true });
  expect(current!.id).not.toBe(other!.id);
  await shot(page, "accounts-switcher-two.png");

  // Choosing the other row switches the window to the first account.
  await page.click(`#account-switcher li.account-row[data-id="${other!.id}"] .account-choose`);
  await page.waitForSelector("#account-switcher", { state: "detached" });
  await page.waitForSelector(`#rooms .channel-name >> text=${first.channel}`, { timeout: 20000 });
  await waitOnline(page);
  await expectShows(page, first);
  await openSwitcher(page);
  const after = await accountRows(page);
  expect(after.find((r) => r.id === other!.id)?.status).toBe("Активен");
  expect(after.find((r) => r.id === current!.id)).toMatchObject({ status: "", canOpenWindow: true });
  await shot(page, "accounts-switched-back.png");

  // Choosing the current account again keeps it: same lists, still connected.
  await page.click(`#account-switcher li.account-row[data-id="${other!.id}"] .account-choose`);
  await page.waitForSelector("#account-switcher", { state: "detached" });
  await expectShows(page, first);
  expect(await page.textContent("#network-state")).toBe("В сети");

  // And back to the second account.
  await openSwitcher(page);
  await page.click(`#account-switcher li.account-row[data-id="${current!.id}"] .account-choose`);
  await page.waitForSelector(`#rooms .channel-name >> text=${second.channel}`, { timeout: 20000 });
  await waitOnline(page);
  await expectShows(page, second);

  // The service sees the chosen account connected, and the other no longer.
  await expect
    .poll(async () => (await control<{ connections: number }>(stack.devOrigin, `/control/users?account=${encodeURIComponent(first.account.email)}`)).connections, {
      timeout: 10000,
    })
    .toBe(0);
  const live = await control<{ connections: number }>(stack.devOrigin, `/control/users?account=${encodeURIComponent(second.account.email)}`);
  expect(live.connections).toBe(1);
}, 90000);

it("keeps each account's open chat: switching away shows the other's friends, switching back reopens it", async () => {
  const own = await startStack();
  const page = await browser.context.newPage();
  try {
    const stamp = Date.now();
    const host = await createAccount(own.devOrigin, `host-${stamp}@mervik.local`, "Хозяин");
    const guest = await createAccount(own.devOrigin, `guest-${stamp}@mervik.local`, "Гость");
    await control(own.devOrigin, "/control/commands", { account: host.email, command: { type: "create", name: "Канал с историей", targets: [], browse: false } });
    await control(own.devOrigin, "/control/commands", { account: guest.email, command: { type: "create", name: "Гостевой канал", targets: [], browse: false } });

    await page.goto(own.launchUrl);
    await page.waitForSelector(".app-root[data-started]");
    await signInByEmail(page, host);
    const channel = await page.getAttribute("#rooms li.channel", "data-id");
    expect(channel).toBeTruthy();
    await control(own.devOrigin, "/control/messages", { from: host.email, room: channel, text: "Запись в канале хозяина" });
    await page.click("#rooms .channel-name >> text=Канал с историей");
    await page.waitForSelector("#history .message >> text=Запись в канале хозяина", { timeout: 15000 });
    expect(await page.textContent("#heading-name")).toBe("Канал с историей");

    // The second account: its own lists, none of the first one's chat.
    await signInByEmail(page, guest);
    await page.waitForSelector("#rooms .channel-name >> text=Гостевой канал");
    expect(await channelNames(page)).toEqual(["Гостевой канал"]);
    expect(await page.$("#home")).not.toBeNull();
    expect(await page.$("#history .message")).toBeNull();
    await shot(page, "accounts-guest-home.png");

    // Back to the first account: its last chat opens again with its history.
    await openSwitcher(page);
    await page.waitForFunction(() => document.querySelectorAll("#account-switcher li.account-row").length === 2);
    const hostRow = (await accountRows(page)).find((r) => r.name === "Хозяин")!;
    await page.click(`#account-switcher li.account-row[data-id="${hostRow.id}"] .account-choose`);
    await page.waitForSelector("#history .message >> text=Запись в канале хозяина", { timeout: 20000 });
    expect(await page.textContent("#heading-name")).toBe("Канал с историей");
    expect(await channelNames(page)).toEqual(["Канал с историей"]);
    await waitOnline(page);
    await shot(page, "accounts-chat-restored.png");
  } finally {
    await page.close();
    await own.stop();
  }
}, 90000);
