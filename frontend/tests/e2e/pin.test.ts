// A PIN set through the account switcher locks the account at the next start of the client: the
// page opens the PIN dialog in unlock mode, keeps a wrong PIN's refusal in the dialog, and the
// right PIN connects. Changing and removing the PIN go through the same dialog.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import {
  accountRows,
  bridgeCall,
  control,
  createAccount,
  launchBrowser,
  openPage,
  openSwitcher,
  shot,
  signInByEmail,
  startStack,
  waitOnline,
  type Client,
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

const pinTitle = (page: Page) => page.textContent("#pin-dialog-title");
const dialogError = (page: Page) => page.textContent("#pin-dialog .dialog-error");

// Fills the PIN dialog's fields that are shown and submits it.
async function submitPin(page: Page, fields: { current?: string; next?: string; repeat?: string }): Promise<void> {
  if (fields.current !== undefined) await page.fill("#pin-current", fields.current);
  if (fields.next !== undefined) await page.fill("#pin-new", fields.next);
  if (fields.repeat !== undefined) await page.fill("#pin-repeat", fields.repeat);
  await page.click("#pin-submit");
}

async function openPinFromSwitcher(page: Page, item: string): Promise<void> {
  await openSwitcher(page);
  await page.click(`#account-switcher >> text=${item}`);
  await page.waitForSelector("#pin-dialog");
}

// Ends the window's process and starts the client again on the same folders.
async function restart(client: Client, page: Page): Promise<{ client: Client; page: Page }> {
  await page.close();
  expect(await client.stop()).toBe(0);
  const next = await stack.startClient();
  return { client: next, page: await openPage(browser.context, next.launchUrl) };
}

it("locks the account with a PIN set in the page and unlocks it after a restart", async () => {
  const stamp = Date.now();
  const account = await createAccount(stack.devOrigin, `pin-${stamp}@mervik.local`, "Защищённый");
  await control(stack.devOrigin, "/control/commands", { account: account.email, command: { type: "create", name: "Закрытый канал", targets: [], browse: false } });

  let client = stack.client;
  let page = await openPage(browser.context, client.launchUrl);
  await signInByEmail(page, account);
  await page.waitForSelector("#rooms .channel-name >> text=Закрытый канал");

  // Setting the PIN: the dialog checks the repeated PIN before asking the client.
  await openPinFromSwitcher(page, "Задать PIN-код");
  expect(await pinTitle(page)).toBe("Задать PIN-код");
  expect(await page.textContent("#pin-submit")).toBe("Сохранить PIN-код");
  expect(await page.$("#pin-current")).toBeNull();
  // Not a PIN (a letter, too short): refused with the rule's text.
  for (const bad of ["24681a", "24681"]) {
    await submitPin(page, { next: bad, repeat: bad });
    await page.waitForSelector("#pin-dialog .dialog-error");
    expect(await dialogError(page)).toContain("от 6 до 12 цифр");
  }
  await submitPin(page, { next: "246813", repeat: "246812" });
  await page.waitForFunction(() => document.querySelector("#pin-dialog .dialog-error")?.textContent === "Новые PIN-коды не совпадают");
  await shot(page, "pin-set-mismatch.png");
  // None of them reached the account.
  expect((await bridgeCall<{ protected?: boolean }[]>(page, "Accounts"))[0]?.protected).not.toBe(true);
  await submitPin(page, { next: "246813", repeat: "246813" });
  await page.waitForSelector("#pin-dialog", { state: "detached", timeout: 15000 });
  // Still online, and the account is protected now.
  await waitOnline(page);
  await openSwitcher(page);
  await page.waitForSelector("#account-switcher >> text=Изменить PIN-код");
  await page.waitForSelector("#account-switcher >> text=Отключить PIN-код");
  const saved = await bridgeCall<{ id: string; protected?: boolean; locked?: boolean }[]>(page, "Accounts");
  expect(saved).toHaveLength(1);
  expect(saved[0]).toMatchObject({ protected: true, locked: false });
  await page.keyboard.press("Escape");

  // The next start of the window finds the account locked: the PIN dialog in unlock mode.
  ({ client, page } = await restart(client, page));
  await page.waitForSelector("#pin-dialog");
  expect(await pinTitle(page)).toBe("Введите PIN-код");
  expect(await page.textContent("#pin-submit")).toBe("Войти");
  expect(await page.$("#pin-new")).toBeNull();
  expect(await page.$("#home")).toBeNull();
  await shot(page, "pin-unlock.png");

  // Closed without a PIN, the panel stays; its saved row asks for the PIN again.
  await page.keyboard.press("Escape");
  await page.waitForSelector("#pin-dialog", { state: "detached" });
  await page.waitForSelector("#auth-panel");
  const panelRows = await accountRows(page, "#saved-accounts");
  expect(panelRows.map((r) => r.name)).toEqual(["Защищённый"]);
  await page.click("#saved-accounts li.account-row .account-choose");
  await page.waitForSelector("#pin-dialog");
  expect(await pinTitle(page)).toBe("Введите PIN-код");

  // A wrong PIN: the client's refusal stays in the dialog, nothing connects.
  await submitPin(page, { current: "135792" });
  await page.waitForSelector("#pin-dialog .dialog-error");
  expect(await dialogError(page)).toBe("Неверный PIN-код");
  expect(await page.isEnabled("#pin-submit")).toBe(true);
  expect(await page.$("#home")).toBeNull();
  const user = await control<{ connections: number }>(stack.devOrigin, `/control/users?account=${encodeURIComponent(account.email)}`);
  expect(user.connections).toBe(0);
  await shot(page, "pin-wrong.png");

  // The right PIN unlocks and connects.
  await submitPin(page, { current: "246813" });
  await page.waitForSelector("#pin-dialog", { state: "detached", timeout: 15000 });
  await waitOnline(page);
  await page.waitForSelector("#rooms .channel-name >> text=Закрытый канал");
  await shot(page, "pin-unlocked.png");

  // Changing the PIN asks for the current one; a wrong current PIN is refused in the dialog.
  await openPinFromSwitcher(page, "Изменить PIN-код");
  expect(await pinTitle(page)).toBe("Изменить PIN-код");
  await submitPin(page, { current: "111111", next: "97531864", repeat: "97531864" });
  await page.waitForSelector("#pin-dialog .dialog-error");
  expect(await dialogError(page)).toBe("Неверный PIN-код");
  await submitPin(page, { current: "246813", next: "97531864", repeat: "97531864" });
  await page.waitForSelector("#pin-dialog", { state: "detached", timeout: 15000 });

  // After another restart only the new PIN opens the account.
  ({ client, page } = await restart(client, page));
  await page.waitForSelector("#pin-dialog");
  await submitPin(page, { current: "246813" });
  await page.waitForSelector("#pin-dialog .dialog-error");
  expect(await dialogError(page)).toBe("Неверный PIN-код");
  await submitPin(page, { current: "97531864" });
  await page.waitForSelector("#pin-dialog", { state: "detached", timeout: 15000 });
  await waitOnline(page);

  // Removing the PIN: the next start connects without asking.
  await openPinFromSwitcher(page, "Отключить PIN-код");
  expect(await pinTitle(page)).toBe("Отключить PIN-код");
  expect(await page.textContent("#pin-submit")).toBe("Отключить");
  await submitPin(page, { current: "97531864" });
  await page.waitForSelector("#pin-dialog", { state: "detached", timeout: 15000 });
  ({ client, page } = await restart(client, page));
  await waitOnline(page);
  expect(await page.$("#pin-dialog")).toBeNull();
  await openSwitcher(page);
  expect((await accountRows(page)).map((r) => r.status)).toEqual(["Активен"]);
  await page.waitForSelector("#account-switcher >> text=Задать PIN-код");
}, 120000);

it("asks for the PIN when switching to a protected account and switches with the right one", async () => {
  const own = await startStack();
  try {
    const stamp = Date.now();
    const guarded = await createAccount(own.devOrigin, `guarded-${stamp}@mervik.local`, "С PIN-кодом");
    const open = await createAccount(own.devOrigin, `open-${stamp}@mervik.local`, "Открытый");
    await control(own.devOrigin, "/control/commands", { account: guarded.email, command: { type: "create", name: "Канал под PIN-кодом", targets: [], browse: false } });
    await control(own.devOrigin, "/control/commands", { account: open.email, command: { type: "create", name: "Открытый канал", targets: [], browse: false } });

    const page = await openPage(browser.context, own.launchUrl);
    await signInByEmail(page, guarded);
    await openPinFromSwitcher(page, "Задать PIN-код");
    await submitPin(page, { next: "5555667788", repeat: "5555667788" });
    await page.waitForSelector("#pin-dialog", { state: "detached", timeout: 15000 });
    await signInByEmail(page, open);
    await page.waitForSelector("#rooms .channel-name >> text=Открытый канал");

    await openSwitcher(page);
    await page.waitForFunction(() => document.querySelectorAll("#account-switcher li.account-row").length === 2);
    const target = (await accountRows(page)).find((r) => r.name === "С PIN-кодом")!;
    expect(target.status).toBe("");
    await page.click(`#account-switcher li.account-row[data-id="${target.id}"] .account-choose`);
    await page.waitForSelector("#pin-dialog");
    expect(await pinTitle(page)).toBe("Введите PIN-код");
    // Still the open account behind the dialog.
    expect(await page.textContent("#rooms .channel-name")).toBe("Открытый канал");

    await submitPin(page, { current: "5555667789" });
    await page.waitForSelector("#pin-dialog .dialog-error");
    expect(await dialogError(page)).toBe("Неверный PIN-код");
    await shot(page, "pin-switch-wrong.png");
    await submitPin(page, { current: "5555667788" });
    await page.waitForSelector("#pin-dialog", { state: "detached", timeout: 15000 });
    await page.waitForSelector("#rooms .channel-name >> text=Канал под PIN-кодом", { timeout: 20000 });
    await waitOnline(page);
    await openSwitcher(page);
    expect((await accountRows(page)).find((r) => r.id === target.id)?.status).toBe("Активен");
    await page.close();
  } finally {
    await own.stop();
  }
}, 90000);
