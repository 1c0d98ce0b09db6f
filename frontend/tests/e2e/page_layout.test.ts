// The page as a first user meets it, in a frameless window (the page draws its own window bar,
// as in the desktop shell): a chat's history scrolls up by small wheel steps and stays there when
// messages arrive, and opening a dialog leaves the page behind it in place. The screenshots show
// the channel row, the channel menu, the selection boxes and the header for the eye.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, shot, signInByEmail, startStack, type ServiceAccount, type Stack } from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let page: Page;
let me: ServiceAccount;
let friend: ServiceAccount;

const kMessages = 40;

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser();
  const stamp = Date.now();
  me = await createAccount(stack.devOrigin, `layout-${stamp}@mervik.local`, "Гордей Длинноименный");
  friend = await createAccount(stack.devOrigin, `layout-friend-${stamp}@mervik.local`, "Ольга");
  await control(stack.devOrigin, "/control/friendships", { a: me.email, b: friend.email });
  await control(stack.devOrigin, "/control/commands", { account: me.email, command: { type: "create", name: "Канал с очень длинным названием", targets: [], browse: false } });
  for (let i = 1; i <= kMessages; i++) {
    await control(stack.devOrigin, "/control/messages", { from: i % 2 === 0 ? me.email : friend.email, to: i % 2 === 0 ? friend.email : me.email, text: `строка ${i}` });
  }

  page = await browser.context.newPage();
  // The shell's window calls among the bound methods make the page draw its own window bar.
  await page.addInitScript(() => {
    const add = WebSocket.prototype.addEventListener;
    WebSocket.prototype.addEventListener = function (this: WebSocket, type: string, fn: unknown, options?: unknown) {
      if (type !== "message" || typeof fn !== "function") return add.call(this, type, fn as EventListener, options as AddEventListenerOptions);
      const wrapped = (event: MessageEvent) => {
        if (typeof event.data === "string" && event.data.includes('"methods"')) {
          const message = JSON.parse(event.data) as { event: string; args: unknown[] };
          if (message.event === "methods" && Array.isArray(message.args[0])) {
            message.args[0] = [...(message.args[0] as string[]), "runtime.WindowStartMove"];
            return (fn as (e: { data: string }) => void)({ data: JSON.stringify(message) });
          }
        }
        return (fn as (e: MessageEvent) => void)(event);
      };
      return add.call(this, type, wrapped as EventListener, options as AddEventListenerOptions);
    } as typeof WebSocket.prototype.addEventListener;
  });
  await page.goto(stack.launchUrl);
  await page.waitForURL(stack.origin + "/");
  await page.waitForSelector(".app-root[data-started]");
  await page.waitForSelector("#window-bar");
  await signInByEmail(page, me);
}, 120000);

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

// Waits until the history's position stayed the same over two frames (a wheel step may be
// animated) and answers it with the distance from the end.
function settledScroll(p: Page): Promise<{ top: number; distance: number }> {
  return p.evaluate(async () => {
    const el = document.querySelector<HTMLElement>("#history")!;
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    let last = el.scrollTop;
    for (let i = 0; i < 300; i++) {
      await frame();
      await frame();
      if (el.scrollTop === last) return { top: last, distance: el.scrollHeight - el.scrollTop - el.clientHeight };
      last = el.scrollTop;
    }
    throw new Error("the history did not come to rest");
  });
}

// The first message in view and its top on the screen.
function firstVisible(p: Page): Promise<{ id: string; top: number }> {
  return p.$eval("#history", (el) => {
    const box = el.getBoundingClientRect();
    const first = [...el.querySelectorAll<HTMLElement>(".message[data-id]")].find((m) => m.getBoundingClientRect().bottom > box.top)!;
    return { id: first.dataset.id!, top: first.getBoundingClientRect().top };
  });
}

function topOf(p: Page, id: string): Promise<number> {
  return p.$eval("#history", (el, id) => [...el.querySelectorAll<HTMLElement>(".message[data-id]")].find((m) => m.dataset.id === id)?.getBoundingClientRect().top ?? NaN, id);
}

const boxOf = async (p: Page, selector: string) => (await p.locator(selector).first().boundingBox())!;

it("scrolls a history up by small wheel steps, and arriving messages leave the view where the user put it", async () => {
  await page.click('#direct-chats .direct-chat[title="Ольга"]');
  await page.waitForSelector(`#history .message .message-text:text-is("строка ${kMessages}")`, { timeout: 15000 });
  const start = await settledScroll(page);
  expect(start.distance).toBeLessThan(1);

  const history = await boxOf(page, "#history");
  await page.mouse.move(history.x + history.width / 2, history.y + history.height / 2);
  // One step of 40 px: inside the at-end band, and still away from the end.
  await page.mouse.wheel(0, -40);
  await page.waitForFunction((top) => document.querySelector("#history")!.scrollTop < top, start.top);
  const first = await settledScroll(page);
  expect(first.distance).toBeGreaterThan(20);
  expect(first.top).toBeLessThan(start.top);

  // A message from the friend arrives: what the user sees stays where it was (the position
  // itself may shift while rows above the view replace their estimated heights).
  const seen = await firstVisible(page);
  await control(stack.devOrigin, "/control/messages", { from: friend.email, to: me.email, text: "пока вы читали" });
  await page.waitForSelector('#history .message .message-text:text-is("пока вы читали")');
  const after = await settledScroll(page);
  expect(after.distance).toBeGreaterThan(20);
  expect(Math.abs((await topOf(page, seen.id)) - seen.top)).toBeLessThan(2);

  // More steps keep going up.
  for (let i = 0; i < 3; i++) await page.mouse.wheel(0, -40);
  await page.waitForFunction((top) => document.querySelector("#history")!.scrollTop < top - 40, after.top);
  const further = await settledScroll(page);
  expect(further.distance).toBeGreaterThan(after.distance + 40);
  await shot(page, "layout-history-scrolled.png");

  // Scrolled down to the end, the view follows new messages again.
  await page.mouse.wheel(0, 2000);
  await page.waitForFunction(() => {
    const el = document.querySelector("#history")!;
    return el.scrollHeight - el.scrollTop - el.clientHeight < 1;
  });
  await control(stack.devOrigin, "/control/messages", { from: friend.email, to: me.email, text: "и ещё одно" });
  await page.waitForSelector('#history .message .message-text:text-is("и ещё одно")');
  expect((await settledScroll(page)).distance).toBeLessThan(1);
}, 60000);

it("opens a dialog without moving the page behind it", async () => {
  await page.click("#home-button");
  await page.waitForSelector("#home");
  const parts = ["#sidebar", "#main", "#home-button"];
  const before = await Promise.all(parts.map((s) => boxOf(page, s)));
  const bar = await boxOf(page, "#window-bar");
  expect(bar.y).toBe(0);

  // The sign-out confirmation: a dialog with a focused button; the bar moves into it.
  await page.click("#self-profile");
  await page.click("#account-switcher >> text=Выйти из аккаунта");
  await page.waitForSelector("#logout-dialog");
  await page.waitForSelector(".modal-backdrop > #window-bar");
  const during = await Promise.all(parts.map((s) => boxOf(page, s)));
  expect(during).toEqual(before);
  expect(await boxOf(page, "#window-bar")).toEqual(bar);
  expect(await page.evaluate(() => [document.documentElement.scrollTop, document.body.scrollTop, document.querySelector(".app-root")!.scrollTop])).toEqual([0, 0, 0]);
  await shot(page, "layout-dialog-open.png");

  await page.keyboard.press("Escape");
  await page.waitForSelector("#logout-dialog", { state: "detached" });
  expect(await Promise.all(parts.map((s) => boxOf(page, s)))).toEqual(before);
  expect(await boxOf(page, "#window-bar")).toEqual(bar);
}, 30000);

// Whether two boxes share any pixels.
const overlap = (a: { x: number; y: number; width: number; height: number }, b: { x: number; y: number; width: number; height: number }) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

it("lays out the channel row, the selection boxes, the header count and the account rows without collisions", async () => {
  await page.click("#home-button");
  const head = page.locator("#rooms li.channel .channel-head").first();
  await head.hover();
  const menuButton = head.locator(".channel-menu-button");
  await page.waitForFunction(() => getComputedStyle(document.querySelector("#rooms .channel-menu-button")!).opacity === "1");
  const buttonBox = (await menuButton.boundingBox())!;
  for (const part of [".crown", ".people-count"]) {
    const box = (await head.locator(part).boundingBox())!;
    expect(overlap(box, buttonBox), `${part} under the "⋯" button`).toBe(false);
  }
  await shot(page, "layout-channel-row-hover.png");

  // The menu opened from the button: no tooltip of the button is drawn while it is open.
  await menuButton.click();
  await page.waitForSelector("#channel-menu");
  expect(await menuButton.getAttribute("aria-expanded")).toBe("true");
  expect(await menuButton.evaluate((el) => getComputedStyle(el, "::after").display)).toBe("none");
  await shot(page, "layout-channel-menu.png");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#channel-menu", { state: "detached" });

  // The selection box is drawn in the theme's colours, not as the bright native box.
  // The pointer only: playwright's own actions scroll their target into view, and a scroll up
  // is the user's leaving the end.
  await page.click('#direct-chats .direct-chat[title="Ольга"]');
  await page.waitForSelector('#history .message .message-text:text-is("и ещё одно")');
  expect((await settledScroll(page)).distance).toBeLessThan(1);
  const message = page.locator("#history .message").last();
  const box = message.locator(".select-box");
  const at = (await box.boundingBox())!;
  await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
  await page.waitForFunction(() => [...document.querySelectorAll("#history .message .select-box")].some((e) => getComputedStyle(e).opacity === "1"));
  const look = await box.evaluate((el) => ({ appearance: getComputedStyle(el).appearance, background: getComputedStyle(el).backgroundColor }));
  expect(look.appearance).toBe("none");
  expect(look.background).not.toBe("rgb(255, 255, 255)");
  await page.mouse.click(at.x + at.width / 2, at.y + at.height / 2);
  await page.waitForSelector("#selection-bar >> text=Выбрано: 1");
  expect(await box.isChecked()).toBe(true);
  // The selection bar takes room from the history, which stays at its end, the box in full view.
  expect((await settledScroll(page)).distance).toBeLessThan(1);
  const [boxBox, historyBox, rowBox] = [(await box.boundingBox())!, await boxOf(page, "#history"), (await message.boundingBox())!];
  expect({ top: boxBox.y >= rowBox.y, bottom: boxBox.y + boxBox.height <= Math.min(rowBox.y + rowBox.height, historyBox.y + historyBox.height) }).toEqual({ top: true, bottom: true });
  await shot(page, "layout-selection.png");
  await page.keyboard.press("Escape");

  // The header's count says what it counts.
  const total = await page.textContent("#chat-total");
  expect(await page.getAttribute("#chat-total", "title")).toBe(`Загружено сообщений: ${total}`);
  await shot(page, "layout-header.png");

  // A second account: both rows of the switcher show their whole names.
  const stamp = Date.now();
  const guest = await createAccount(stack.devOrigin, `layout-guest-${stamp}@mervik.local`, "Гость Второй");
  await signInByEmail(page, guest);
  await page.click("#self-profile");
  await page.waitForFunction(() => document.querySelectorAll("#account-switcher li.account-row").length === 2);
  const names = await page.$$eval("#account-switcher .account-name", (els) => els.map((e) => ({ text: e.textContent, cut: e.scrollWidth > e.clientWidth })));
  expect(names).toEqual([
    { text: "Гость Второй", cut: false },
    { text: "Гордей Длинноименный", cut: false },
  ]);
  await shot(page, "layout-switcher.png");
  await page.keyboard.press("Escape");
}, 60000);
