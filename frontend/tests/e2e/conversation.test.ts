// The conversation view against the real stack: a friend's messages in the history, a message
// arriving live, an own message with its echo, then editing and deleting it through the menu.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, openPage, shot, signInByEmail, startStack, type Stack } from "./harness";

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

const texts = (page: Page) => page.$$eval("#history .message .message-text", (els) => els.map((e) => e.textContent ?? ""));

async function waitTexts(page: Page, want: string[]): Promise<void> {
  await page
    .waitForFunction(
      (w) => JSON.stringify([...document.querySelectorAll("#history .message .message-text")].map((e) => e.textContent ?? "")) === JSON.stringify(w),
      want,
      { timeout: 15000 },
    )
    .catch(async (err: unknown) => {
      throw new Error(`history is ${JSON.stringify(await texts(page))}, wanted ${JSON.stringify(want)}: ${String(err)}`);
    });
}

async function menuEntry(page: Page, messageText: string, entry: string): Promise<void> {
  await page.click(`#history .message:has(.message-text:text-is("${messageText}"))`, { button: "right" });
  await page.waitForSelector("#message-menu");
  await page.click(`#message-menu [role=menuitem]:text-is("${entry}")`);
}

it("shows the history, a message arriving, an own message, its edit and its deletion", async () => {
  const stamp = Date.now();
  const me = await createAccount(stack.devOrigin, `conv-${stamp}@mervik.local`, "Анна");
  const friend = await createAccount(stack.devOrigin, `conv-friend-${stamp}@mervik.local`, "Борис");
  await control(stack.devOrigin, "/control/friendships", { a: me.email, b: friend.email });
  await control(stack.devOrigin, "/control/messages", { from: friend.email, to: me.email, text: "Привет! Загляни на example.com." });

  const page = await openPage(browser.context, stack.launchUrl);
  await signInByEmail(page, me);
  await page.click('#direct-chats .direct-chat[title="Борис"]');
  await waitTexts(page, ["Привет! Загляни на example.com."]);
  expect(await page.textContent("#history .message .message-link")).toBe("example.com");
  expect(await page.textContent("#chat-total")).toBe("1");

  await control(stack.devOrigin, "/control/messages", { from: friend.email, to: me.email, text: "🎉🎉🎉" });
  await waitTexts(page, ["Привет! Загляни на example.com.", "🎉🎉🎉"]);
  const scale = await page.$eval("#history .message:last-of-type .message-text", (e) => (e as HTMLElement).style.fontSize);
  expect(scale).toBe("1.75em");

  // An own message goes out through the page's protocol and comes back as its echo.
  const room = await page.evaluate(() => (window as unknown as { mervikPage: { state: { chat: { value: string } } } }).mervikPage.state.chat.value);
  expect(room.startsWith("dm-")).toBe(true);
  await page.evaluate(
    (r) => (window as unknown as { mervikPage: { protocol: { sendMessage(room: string, text: string): { done: Promise<void> } } } }).mervikPage.protocol.sendMessage(r, "черновик").done,
    room,
  );
  await waitTexts(page, ["Привет! Загляни на example.com.", "🎉🎉🎉", "черновик"]);
  await page.waitForSelector('#history .message.mine img.receipt[src^="message-status/"]');

  await menuEntry(page, "черновик", "Редактировать");
  await page.waitForSelector("#message-edit-dialog");
  await page.fill("#message-edit-text", "исправлено");
  await page.click("#message-edit-dialog button[type=submit]");
  await page.waitForSelector("#message-edit-dialog", { state: "detached", timeout: 15000 });
  await waitTexts(page, ["Привет! Загляни на example.com.", "🎉🎉🎉", "исправлено"]);
  await page.waitForSelector("#history .message.mine .edited-mark");
  await shot(page, "conversation-edited.png");

  await menuEntry(page, "исправлено", "Удалить сообщение");
  await page.waitForSelector("#message-delete-dialog >> text=У кого удалить?");
  await page.click("#message-delete-dialog #delete-all");
  await waitTexts(page, ["Привет! Загляни на example.com.", "🎉🎉🎉"]);
  const sent = await control<{ commands: { type: string; selfOnly?: boolean }[] }>(stack.devOrigin, `/control/commands?account=${encodeURIComponent(me.email)}`);
  const deletions = sent.commands.filter((c) => c.type === "deleteChatMessage");
  expect(deletions).toHaveLength(1);
  expect(deletions[0]!.selfOnly).toBeUndefined();
  await shot(page, "conversation-deleted.png");
});

it("loads older pages when scrolled to the top, keeping the first visible message in place", async () => {
  const stamp = Date.now();
  const me = await createAccount(stack.devOrigin, `paging-${stamp}@mervik.local`, "Вера");
  const friend = await createAccount(stack.devOrigin, `paging-friend-${stamp}@mervik.local`, "Глеб");
  await control(stack.devOrigin, "/control/friendships", { a: me.email, b: friend.email });
  for (let i = 1; i <= 120; i++) await control(stack.devOrigin, "/control/messages", { from: friend.email, to: me.email, text: `сообщение ${i}` });

  // A second client window of the same user (the first one's launch address is used up).
  const client = await stack.startClient();
  const page = await openPage(browser.context, client.launchUrl);
  await signInByEmail(page, me);
  await page.click('#direct-chats .direct-chat[title="Глеб"]');
  await page.waitForFunction(() => document.querySelectorAll("#history .message").length === 50, undefined, { timeout: 15000 });
  expect((await texts(page)).at(-1)).toBe("сообщение 120");
  // The view starts at the end; far from it the scroll-to-end button shows.
  expect(await page.isVisible("#scroll-end")).toBe(false);
  await page.$eval("#history", (el) => (el.scrollTop = el.scrollHeight / 2));
  await page.waitForSelector("#scroll-end");

  // At the top: the next page comes in front and "сообщение 71" stays where it was.
  const before = await page.$eval("#history", (el) => {
    el.scrollTop = 0;
    const first = [...el.querySelectorAll<HTMLElement>(".message")].find((m) => m.textContent?.includes("сообщение 71"))!;
    return first.getBoundingClientRect().top;
  });
  await page.waitForFunction(() => document.querySelectorAll("#history .message").length === 100, undefined, { timeout: 15000 });
  const after = await page.$eval("#history", (el) => {
    const first = [...el.querySelectorAll<HTMLElement>(".message")].find((m) => m.textContent?.includes("сообщение 71"))!;
    return first.getBoundingClientRect().top;
  });
  expect(Math.abs(after - before)).toBeLessThan(4);
  expect((await texts(page))[0]).toBe("сообщение 21");

  await page.$eval("#history", (el) => (el.scrollTop = 0));
  await page.waitForFunction(() => document.querySelectorAll("#history .message").length === 120, undefined, { timeout: 15000 });
  expect((await texts(page))[0]).toBe("сообщение 1");
  expect(await page.textContent("#chat-total")).toBe("120");
  await shot(page, "conversation-paged.png");
  await page.close();
  await client.stop();
});
