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

  // A message from the friend arrives: the view stays.
  await control(stack.devOrigin, "/control/messages", { from: friend.email, to: me.email, text: "пока вы читали" });
  await page.waitForSelector('#history .message .message-text:text-is("пока вы читали")');
  const after = await settledScroll(page);
  expect(after.top).toBe(first.top);

  // More steps keep going up.
  for (let i = 0; i < 3; i++) await page.mouse.wheel(0, -40);
  await page.waitForFunction((top) => document.querySelector("#history")!.scrollTop < top - 60, first.top);
  const further = await settledScroll(page);
  expect(further.top).toBeLessThan(first.top);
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
