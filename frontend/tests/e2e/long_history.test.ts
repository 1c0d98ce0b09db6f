// A long conversation against the real stack: a history too long to draw whole keeps only the
// messages near the view in the document, pages of older messages come in front with the first
// visible message held in place, and every message shows when the history is scrolled through.

import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, shot, signInByEmail, startStack, type Stack } from "./harness";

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

const kMessages = 400;

it("pages through a long history drawing only the messages near the view", async () => {
  const stamp = Date.now();
  const me = await createAccount(stack.devOrigin, `long-history-${stamp}@mervik.local`, "Нина");
  const friend = await createAccount(stack.devOrigin, `long-history-friend-${stamp}@mervik.local`, "Олег");
  await control(stack.devOrigin, "/control/friendships", { a: me.email, b: friend.email });
  for (let i = 1; i <= kMessages; i++) {
    // Some longer ones, so rows differ in height.
    const text = i % 7 === 0 ? `сообщение ${i}: ${"длинная строка ".repeat(12)}` : `сообщение ${i}`;
    await control(stack.devOrigin, "/control/messages", { from: i % 3 === 0 ? me.email : friend.email, to: i % 3 === 0 ? friend.email : me.email, text });
  }

  const page = await browser.context.newPage();
  await page.goto(stack.launchUrl);
  await page.waitForURL(stack.origin + "/");
  await page.waitForSelector(".app-root[data-started]");
  await signInByEmail(page, me);
  await page.click('#direct-chats .direct-chat[title="Олег"]');
  await page.waitForSelector(`#history .message .message-text:text-is("сообщение ${kMessages}")`, { timeout: 15000 });
  const total = async () => Number(await page.textContent("#chat-total"));

  // Scrolled to the top again and again: each older page comes in front, and the message that
  // was first in view stays where it was.
  for (let pageNo = 0; pageNo < 20 && (await total()) < kMessages; pageNo++) {
    const loaded = await total();
    // Near the top but outside the distance that asks for the next page, so the rows around the
    // view are drawn; then within it, where the view still shows drawn rows.
    await page.$eval("#history", (el) => (el.scrollTop = 400));
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const before = await page.$eval("#history", (el) => {
      el.scrollTop = 200;
      const box = el.getBoundingClientRect();
      const first = [...el.querySelectorAll<HTMLElement>(".message[data-id]")].find((m) => m.getBoundingClientRect().bottom > box.top)!;
      return { id: first.dataset.id!, top: first.getBoundingClientRect().top };
    });
    await page.waitForFunction((n) => Number(document.querySelector("#chat-total")?.textContent) > n, loaded, { timeout: 15000 });
    // Let the drawing that follows the page settle (two frames).
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const after = await page.$eval("#history", (el, id) => [...el.querySelectorAll<HTMLElement>(".message[data-id]")].find((m) => m.dataset.id === id)?.getBoundingClientRect().top ?? null, before.id);
    expect(after, `the first visible message of page ${pageNo + 1} is still drawn`).not.toBeNull();
    expect(Math.abs(after! - before.top), `the first visible message of page ${pageNo + 1} stays in place`).toBeLessThan(4);
  }
  expect(await total()).toBe(kMessages);

  // Only a small part of the history is in the document.
  const drawn = await page.$$eval("#history .message[data-id]", (els) => els.length);
  expect(drawn).toBeGreaterThan(3);
  expect(drawn).toBeLessThan(120);
  await shot(page, "long-history-top.png");

  // From the top to the end a view at a time: every message shows on the way.
  const seen = await page.$eval("#history", async (el) => {
    const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const texts: string[] = [];
    const known = new Set<string>();
    el.scrollTop = 0;
    for (let step = 0; step < 2000; step++) {
      await frames();
      for (const m of el.querySelectorAll<HTMLElement>(".message[data-id]")) {
        const id = m.dataset.id!;
        if (known.has(id)) continue;
        known.add(id);
        texts.push(m.querySelector(".message-text")?.textContent ?? "");
      }
      if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) break;
      el.scrollTop += Math.max(1, el.clientHeight - 40);
    }
    return texts;
  });
  expect(seen).toHaveLength(kMessages);
  const numbers = seen.map((t) => Number(/сообщение (\d+)/.exec(t)?.[1])).sort((a, b) => a - b);
  expect(numbers).toEqual(Array.from({ length: kMessages }, (_, i) => i + 1));
  expect(await page.$eval("#history", (el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThanOrEqual(60);
  await page.close();
}, 90000);
