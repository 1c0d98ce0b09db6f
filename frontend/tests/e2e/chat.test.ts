// Two people chat through the service: each in a window of their own (two client processes on
// the same folders, the second an account window), typing into the composer. Every message
// shows once and in order on both sides, the typing indicator reaches the friend, and the
// conversation goes on after the service restarts in the middle of it.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { accountRows, control, createAccount, launchBrowser, openPage, openSwitcher, shot, signInByEmail, startStack, type Stack } from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;

beforeAll(async () => {
  stack = await startStack({ keepData: true });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

const historyTexts = (page: Page) => page.$$eval("#history .message .message-text", (els) => els.map((e) => e.textContent ?? ""));

// Waits until the history shows exactly `want`, in this order, with no message still pending.
async function waitHistory(page: Page, want: string[], who: string): Promise<void> {
  await page
    .waitForFunction(
      (w) =>
        JSON.stringify([...document.querySelectorAll("#history .message .message-text")].map((e) => e.textContent ?? "")) === JSON.stringify(w) &&
        document.querySelectorAll(".pending-message").length === 0,
      want,
      { timeout: 15000, polling: 100 },
    )
    .catch(async (err: unknown) => {
      const pending = await page.$$eval(".pending-message", (els) => els.map((e) => e.textContent ?? ""));
      throw new Error(`${who}'s history is ${JSON.stringify(await historyTexts(page))} (pending ${JSON.stringify(pending)}), wanted ${JSON.stringify(want)}: ${String(err)}`);
    });
}

async function waitNetwork(page: Page, text: string, timeout = 20000): Promise<void> {
  await page.waitForFunction((t) => document.querySelector("#network-state")?.textContent === t, text, { timeout, polling: 100 });
}

async function waitNotNetwork(page: Page, text: string, timeout = 15000): Promise<void> {
  await page.waitForFunction((t) => document.querySelector("#network-state")?.textContent !== t, text, { timeout, polling: 100 });
}

// Types `text` into the draft as the user does and sends it with Enter.
async function say(page: Page, text: string): Promise<void> {
  await page.bringToFront();
  await page.waitForSelector("#draft:not([disabled])");
  await page.click("#draft");
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

interface LoggedCommand {
  type: string;
  text?: string;
  clientTag?: string;
}

// The "message" commands the service received from `email` since it started.
async function messageCommands(email: string): Promise<LoggedCommand[]> {
  const log = await control<{ commands: LoggedCommand[] }>(stack.devOrigin, `/control/commands?account=${encodeURIComponent(email)}`);
  return log.commands.filter((c) => c.type === "message");
}

// Opens the direct chat with the friend named `friend` from the sidebar's column.
async function openDirect(page: Page, friend: string): Promise<void> {
  await page.bringToFront();
  await page.click(`#direct-chats .direct-chat[title="${friend}"]`);
  await page.waitForSelector("#composer #draft").catch(async (err: unknown) => {
    const view = await page.$eval("#room-content, .main", (e) => e.textContent ?? "").catch(() => "");
    throw new Error(`the direct chat did not open (view: ${view}): ${String(err)}`);
  });
}

it("two accounts exchange messages, in order and once each, across a restart of the service", async () => {
  const stamp = Date.now();
  const anna = await createAccount(stack.devOrigin, `chat-anna-${stamp}@mervik.local`, "Анна");
  const boris = await createAccount(stack.devOrigin, `chat-boris-${stamp}@mervik.local`, "Борис");
  await control(stack.devOrigin, "/control/friendships", { a: anna.email, b: boris.email });
  // The first message makes the direct chat appear on both sides.
  await control(stack.devOrigin, "/control/messages", { from: boris.email, to: anna.email, text: "Привет!" });

  // Борис's window signs in both accounts (Борис stays active); Анна gets an account window.
  const borisPage = await openPage(browser.context, stack.launchUrl);
  await signInByEmail(borisPage, anna);
  await signInByEmail(borisPage, boris);
  await openSwitcher(borisPage);
  await borisPage.waitForFunction(() => document.querySelectorAll("#account-switcher li.account-row").length === 2);
  const annaId = (await accountRows(borisPage)).find((r) => r.name === "Анна")!.id;
  await borisPage.keyboard.press("Escape");
  const annaWindow = await stack.startClient(["--account-window", annaId]);
  const annaPage = await openPage(browser.context, annaWindow.launchUrl);
  await waitNetwork(annaPage, "В сети");

  await openDirect(annaPage, "Борис");
  await openDirect(borisPage, "Анна");
  const history = ["Привет!"];
  await waitHistory(annaPage, history, "Анна");
  await waitHistory(borisPage, history, "Борис");
  expect(await annaPage.getAttribute("#draft", "placeholder")).toBe("Написать в «Борис»…");

  // Typing reaches the friend as "печатает" in place of the presence line.
  await annaPage.bringToFront();
  await annaPage.click("#draft");
  await annaPage.keyboard.type("Как дела");
  await borisPage.waitForFunction(() => document.querySelector("#chat-presence")?.textContent?.startsWith("печатает") === true, undefined, { timeout: 10000, polling: 100 });
  await annaPage.keyboard.type(", Борис?");
  await annaPage.keyboard.press("Enter");
  history.push("Как дела, Борис?");
  await waitHistory(annaPage, history, "Анна");
  await waitHistory(borisPage, history, "Борис");
  // A sent message stops the typing indicator.
  await borisPage.waitForFunction(() => !(document.querySelector("#chat-presence")?.textContent ?? "").startsWith("печатает"), undefined, { timeout: 10000, polling: 100 });

  await say(borisPage, "Отлично!");
  history.push("Отлично!");
  await waitHistory(annaPage, history, "Анна");

  // A burst: three messages typed one after another without waiting for any echo.
  for (const text of ["раз", "два", "три"]) await say(annaPage, text);
  history.push("раз", "два", "три");
  await waitHistory(annaPage, history, "Анна");
  await waitHistory(borisPage, history, "Борис");
  await shot(borisPage, "chat-before-restart.png");

  const directChat = await annaPage.evaluate(() => (window as unknown as { mervikPage: { state: { chat: { value: string } } } }).mervikPage.state.chat.value);
  expect(directChat.startsWith("dm-")).toBe(true);

  // The service keeps its command log in memory only: read it before the restart.
  const before = new Map([
    [anna.email, await messageCommands(anna.email)],
    [boris.email, await messageCommands(boris.email)],
  ]);

  // The service restarts in the middle of the conversation.
  await stack.stopService();
  await waitNotNetwork(annaPage, "В сети");
  await waitNotNetwork(borisPage, "В сети");
  // Nothing can be written meanwhile. (Polled: a page in the background draws no frames.)
  await annaPage.waitForFunction(
    () => {
      const area = document.querySelector<HTMLTextAreaElement>("#draft");
      return area === null || area.disabled;
    },
    undefined,
    { timeout: 10000, polling: 100 },
  );
  // A message that meets the closed connection (as one submitted the moment it drops) is kept as
  // not sent, with the reason; it shows when its chat is open again.
  const failed = await annaPage.evaluate((chat) => {
    const page = (window as unknown as { mervikPage: { outbox: { sendText(chat: string, text: string): string; entries: { value: Map<string, { status: string; error: string }> } } } }).mervikPage;
    const tag = page.outbox.sendText(chat, "пока сервера нет");
    const entry = page.outbox.entries.value.get(tag);
    return { tag, status: entry?.status, error: entry?.error };
  }, directChat);
  expect(failed).toEqual({ tag: expect.stringMatching(/^[0-9a-f]{24}$/), status: "failed", error: "Нет соединения с сервером" });
  const failedTag = failed.tag;

  await stack.startService();
  await waitNetwork(annaPage, "В сети");
  await waitNetwork(borisPage, "В сети");
  for (const [page, friend] of [
    [annaPage, "Борис"],
    [borisPage, "Анна"],
  ] as const) {
    if (!(await page.$("#composer #draft"))) await openDirect(page, friend);
  }
  // The failed message waits for the user; "Повторить отправку" sends it under the same tag.
  await annaPage.bringToFront();
  await annaPage.waitForSelector(`.pending-message.failed[data-tag="${failedTag}"] .pending-reason:text-is("Нет соединения с сервером")`);
  expect(await annaPage.textContent(`.pending-message[data-tag="${failedTag}"] .pending-state`)).toBe("Не отправлено");
  await shot(annaPage, "chat-not-sent.png");
  await annaPage.click(`.pending-message[data-tag="${failedTag}"] .pending-retry`);
  history.push("пока сервера нет");
  await waitHistory(annaPage, history, "Анна");
  await waitHistory(borisPage, history, "Борис");

  await say(borisPage, "Сервер вернулся");
  await say(annaPage, "Вижу");
  history.push("Сервер вернулся", "Вижу");
  await waitHistory(annaPage, history, "Анна");
  await waitHistory(borisPage, history, "Борис");
  await shot(annaPage, "chat-after-restart.png");

  // The service got each message once: every client tag once, every text once.
  for (const [account, want] of [
    [anna, ["Как дела, Борис?", "раз", "два", "три", "пока сервера нет", "Вижу"]],
    [boris, ["Отлично!", "Сервер вернулся"]],
  ] as const) {
    const messages = [...before.get(account.email)!, ...(await messageCommands(account.email))];
    const tags = messages.map((c) => c.clientTag ?? "");
    expect(tags.every((t) => /^[0-9a-f]{24}$/.test(t))).toBe(true);
    expect(new Set(tags).size).toBe(tags.length);
    expect(messages.map((c) => c.text)).toEqual(want);
    if (account === anna) expect(messages.find((c) => c.text === "пока сервера нет")?.clientTag).toBe(failedTag);
  }

  // The friends button returns to the friends view: the service shows the chat apart from the
  // room the account is in, so the page asks for the friends view rather than leaving a room.
  await borisPage.bringToFront();
  await borisPage.click("#home-button");
  await borisPage.waitForSelector("#home", { timeout: 10000 });
  const borisLog = await control<{ commands: LoggedCommand[] }>(stack.devOrigin, `/control/commands?account=${encodeURIComponent(boris.email)}`);
  expect(borisLog.commands.map((c) => c.type)).toContain("showFriends");
  expect(borisLog.commands.map((c) => c.type)).not.toContain("leave");
  await annaWindow.stop();
}, 150000);
