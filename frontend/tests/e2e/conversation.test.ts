// The conversation view against the real stack: a friend's messages in the history, a message
// arriving live, an own message typed into the composer with its echo, then editing and deleting
// it through the menu; older pages on scroll; and the layout of a lively conversation (groups,
// day separator, reply, reaction burst, wrapping) at the window's usual and smallest sizes.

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

// Types `text` into the draft as the user does and sends it with Enter.
async function say(page: Page, text: string): Promise<void> {
  await page.waitForSelector("#draft:not([disabled])");
  await page.click("#draft");
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

const openChat = (page: Page) =>
  page.evaluate(() => (window as unknown as { mervikPage: { state: { chat: { value: string } } } }).mervikPage.state.chat.value);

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

  // An own message typed into the composer comes back as its echo, once, after the others.
  expect((await openChat(page)).startsWith("dm-")).toBe(true);
  await say(page, "черновик");
  await waitTexts(page, ["Привет! Загляни на example.com.", "🎉🎉🎉", "черновик"]);
  expect(await page.inputValue("#draft")).toBe("");
  await page.waitForFunction(() => document.querySelectorAll(".pending-message").length === 0, undefined, { timeout: 15000 });
  await page.waitForSelector('#history .message.mine img.receipt[src^="message-status/"]');
  const typed = await control<{ commands: { type: string; text?: string }[] }>(stack.devOrigin, `/control/commands?account=${encodeURIComponent(me.email)}`);
  expect(typed.commands.filter((c) => c.type === "message").map((c) => c.text)).toEqual(["черновик"]);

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
  // The loaded messages are counted in the header: a long history draws only those near the view.
  const loaded = (n: number) => page.waitForFunction((want) => document.querySelector("#chat-total")?.textContent === String(want), n, { timeout: 15000 });
  const frames = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  await loaded(50);
  await page.waitForSelector('#history .message .message-text:text-is("сообщение 120")');
  expect((await texts(page)).at(-1)).toBe("сообщение 120");
  // The view starts at the end, so the scroll-to-end button is not shown.
  expect(await page.isVisible("#scroll-end")).toBe(false);

  // Near the top (the rows there drawn), then within reach of it: the next page comes in front
  // and the first visible message stays where it was.
  await page.$eval("#history", (el) => (el.scrollTop = 400));
  await frames();
  const before = await page.$eval("#history", (el) => {
    el.scrollTop = 200;
    const box = el.getBoundingClientRect();
    const first = [...el.querySelectorAll<HTMLElement>(".message[data-id]")].find((m) => m.getBoundingClientRect().bottom > box.top)!;
    return { id: first.dataset.id!, top: first.getBoundingClientRect().top };
  });
  await loaded(100);
  await frames();
  const after = await page.$eval("#history", (el, id) => [...el.querySelectorAll<HTMLElement>(".message[data-id]")].find((m) => m.dataset.id === id)?.getBoundingClientRect().top ?? null, before.id);
  expect(after).not.toBeNull();
  expect(Math.abs(after! - before.top)).toBeLessThan(4);
  // Far from the end (and clear of the top) the scroll-to-end button shows; back at the end it goes.
  await page.$eval("#history", (el) => (el.scrollTop = 300));
  await page.waitForSelector("#scroll-end");
  await page.click("#scroll-end");
  await page.waitForSelector("#scroll-end", { state: "detached" });
  expect(await page.$eval("#history", (el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThanOrEqual(60);

  // The last page, and at the very top its oldest message.
  await page.$eval("#history", (el) => (el.scrollTop = 0));
  await loaded(120);
  await page.$eval("#history", (el) => (el.scrollTop = 0));
  await frames();
  expect((await texts(page))[0]).toBe("сообщение 1");
  expect(await page.textContent("#chat-total")).toBe("120");
  await shot(page, "conversation-paged.png");
  await page.close();
  await client.stop();
});

it("lays a conversation out in groups under a day separator, with a reply, a reaction burst and wrapped long words", async () => {
  const stamp = Date.now();
  const me = await createAccount(stack.devOrigin, `layout-${stamp}@mervik.local`, "Дарья");
  const friend = await createAccount(stack.devOrigin, `layout-friend-${stamp}@mervik.local`, "Евгений Орлов");
  await control(stack.devOrigin, "/control/friendships", { a: me.email, b: friend.email });
  const longWord = "Сверхдлинноесловобезединогопробела".repeat(8);
  const longLink = `https://example.org/${"путь".repeat(40)}`;
  for (const text of ["Привет! Как дела?", "Смотри, что нашёл:", longLink, longWord]) {
    await control(stack.devOrigin, "/control/messages", { from: friend.email, to: me.email, text });
  }

  const client = await stack.startClient();
  const page = await openPage(browser.context, client.launchUrl);
  await signInByEmail(page, me);
  await page.click('#direct-chats .direct-chat[title="Евгений Орлов"]');
  await waitTexts(page, ["Привет! Как дела?", "Смотри, что нашёл:", longLink, longWord]);
  // A link preview decorates the first link with a site card.
  const linkId = await page.$eval("#history .message:has(a.message-link)", (e) => (e as HTMLElement).dataset.id ?? "");
  const preview = { site: "Example", title: "Пример страницы с заголовком подлиннее" };
  await control(stack.devOrigin, "/control/events", { account: me.email, event: { type: "messagePreview", room: await openChat(page), messageId: linkId, preview } });
  await page.waitForSelector(`#history .message[data-id="${linkId}"] .site-card .site-title:text-is("${preview.title}")`);
  expect(await page.textContent(`#history .message[data-id="${linkId}"] .site-icon`)).toBe("E");
  expect(await page.textContent(`#history .message[data-id="${linkId}"] .site-name`)).toBe("Example");
  await say(page, "Отлично, спасибо 🙂");
  await say(page, "Сейчас посмотрю");
  await waitTexts(page, ["Привет! Как дела?", "Смотри, что нашёл:", longLink, longWord, "Отлично, спасибо 🙂", "Сейчас посмотрю"]);

  // One separator for today; each author's run has one avatar and header, the rest are grouped.
  expect(await page.$$eval("#history .day-separator", (els) => els.map((e) => e.textContent))).toEqual(["Сегодня"]);
  const layout = await page.$$eval("#history .message", (els) =>
    els.map((e) => ({ grouped: e.classList.contains("grouped"), avatar: e.querySelector(".avatar") !== null, author: e.querySelector(".message-author")?.textContent ?? "" })),
  );
  expect(layout).toEqual([
    { grouped: false, avatar: true, author: "Евгений Орлов" },
    { grouped: true, avatar: false, author: "" },
    { grouped: true, avatar: false, author: "" },
    { grouped: true, avatar: false, author: "" },
    { grouped: false, avatar: true, author: "Дарья" },
    { grouped: true, avatar: false, author: "" },
  ]);

  // Long words and links wrap inside the history instead of widening it.
  const overflow = await page.$eval("#history", (el) => ({
    scroll: el.scrollWidth,
    client: el.clientWidth,
    widest: Math.max(...[...el.querySelectorAll<HTMLElement>(".message-text")].map((t) => t.getBoundingClientRect().right)),
    right: el.getBoundingClientRect().right,
  }));
  expect(overflow.scroll).toBeLessThanOrEqual(overflow.client);
  expect(overflow.widest).toBeLessThanOrEqual(overflow.right);

  // The friend replies to the last own message and reacts to it: the quote and the bar appear,
  // and the bar, being in view, plays its burst.
  const room = await openChat(page);
  const mineId = await page.$eval("#history .message.mine:last-of-type", (e) => (e as HTMLElement).dataset.id ?? "");
  // The friend's client confirms delivery, then reads: the receipt goes from sent to delivered to read.
  const stage = (id: string) => page.$eval(`#history .message[data-id="${id}"] img.receipt`, (e) => (e as HTMLElement).dataset.stage);
  expect(await stage(mineId)).toBe("sent");
  await control(stack.devOrigin, "/control/commands", { account: friend.email, command: { type: "delivered", room, messageIds: [mineId] } });
  await page.waitForSelector(`#history .message[data-id="${mineId}"] img.receipt[data-stage="delivered"][alt="Доставлено"]`);
  await control(stack.devOrigin, "/control/commands", { account: friend.email, command: { type: "read", room, messageId: mineId } });
  await page.waitForSelector(`#history .message[data-id="${mineId}"] img.receipt[data-stage="read"][alt="Прочитано"]`);
  await control(stack.devOrigin, "/control/commands", { account: friend.email, command: { type: "message", room, text: "Жду твоего мнения", replyTo: mineId } });
  await page.waitForSelector('#history .message:has(.message-text:text-is("Жду твоего мнения")) .quote .quote-excerpt:text-is("Сейчас посмотрю")');
  // The quote is a button that brings its source into view, focused and tinted for a moment.
  await page.click('#history .message:has(.message-text:text-is("Жду твоего мнения")) button.quote');
  await page.waitForFunction((id) => document.activeElement instanceof HTMLElement && document.activeElement.dataset.id === id, mineId, { timeout: 5000 });
  await page.waitForSelector(`#history .message[data-id="${mineId}"].flash`, { timeout: 5000 });
  await page.waitForSelector(`#history .message[data-id="${mineId}"].flash`, { state: "detached", timeout: 5000 });
  await control(stack.devOrigin, "/control/commands", { account: friend.email, command: { type: "setReaction", room, messageId: mineId, text: "👍" } });
  await page.waitForSelector(`#history .message[data-id="${mineId}"] .reaction-bar.burst .reaction-emoji:text-is("👍")`, { timeout: 10000 });

  // Selection boxes show on the hovered message only, then on all while something is selected.
  const boxOpacity = () => page.$$eval("#history .message .select-box", (els) => els.map((e) => getComputedStyle(e).opacity));
  await page.focus("#draft");
  await page.mouse.move(5, 5);
  await page.waitForFunction(() => [...document.querySelectorAll("#history .message .select-box")].every((e) => getComputedStyle(e).opacity === "0"));
  const first = page.locator("#history .message").first();
  await first.hover();
  await page.waitForFunction(() => getComputedStyle(document.querySelector("#history .message .select-box")!).opacity === "1");
  await first.locator(".select-box").check();
  await page.waitForSelector("#selection-bar >> text=Выбрано: 1");
  await page.mouse.move(5, 5);
  await page.waitForFunction(() => [...document.querySelectorAll("#history .message .select-box")].every((e) => getComputedStyle(e).opacity === "1"));
  expect((await boxOpacity()).length).toBeGreaterThan(0);
  await shot(page, "conversation-layout-selected.png");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#selection-bar", { state: "detached" });
  await page.click("#draft");
  await page.waitForFunction(() => [...document.querySelectorAll("#history .message .select-box")].every((e) => getComputedStyle(e).opacity === "0"));

  await shot(page, "conversation-layout-1200.png");
  await page.click(`#history .message[data-id="${mineId}"] .message-text`, { button: "right" });
  await page.waitForSelector("#message-menu");
  await shot(page, "conversation-layout-menu.png");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#message-menu", { state: "detached" });
  const more = Array.from({ length: 16 }, (_, i) => `ещё строка ${i + 1}`);
  for (const text of more) await control(stack.devOrigin, "/control/messages", { from: friend.email, to: me.email, text });
  await page.waitForFunction((t) => document.querySelector("#history .message:last-of-type .message-text")?.textContent === t, more.at(-1)!, { timeout: 15000 });
  // The smaller window keeps the view at the end.
  expect(await page.$eval("#history", (el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThanOrEqual(60);
  await page.setViewportSize({ width: 780, height: 540 });
  await page.waitForFunction(() => {
    const el = document.querySelector("#history")!;
    return el.clientHeight < 500 && el.scrollHeight - el.scrollTop - el.clientHeight <= 60;
  }, undefined, { timeout: 5000 }).catch(async (err: unknown) => {
    const g = await page.$eval("#history", (el) => ({ top: el.scrollTop, height: el.scrollHeight, client: el.clientHeight }));
    throw new Error(`the history is not at its end after resizing (${JSON.stringify(g)}): ${String(err)}`);
  });
  const narrow = await page.$eval("#history", (el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
  expect(narrow.scroll).toBeLessThanOrEqual(narrow.client);
  await shot(page, "conversation-layout-780.png");
  // Far from the end the scroll-to-end button sits over the history's lower right corner.
  await page.$eval("#history", (el) => (el.scrollTop = 0));
  await page.waitForSelector("#scroll-end");
  const corner = await page.evaluate(() => {
    const h = document.querySelector("#history")!.getBoundingClientRect();
    const b = document.querySelector("#scroll-end")!.getBoundingClientRect();
    return { inside: b.left >= h.left && b.right <= h.right && b.top >= h.top && b.bottom <= h.bottom, right: h.right - b.right, bottom: h.bottom - b.bottom };
  });
  expect(corner.inside).toBe(true);
  expect(corner.right).toBeLessThan(60);
  expect(corner.bottom).toBeLessThan(60);
  await shot(page, "conversation-layout-780-top.png");
  await page.setViewportSize({ width: 1200, height: 790 });
  await page.close();
  await client.stop();
});
