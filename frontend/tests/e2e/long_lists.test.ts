// Long lists draw only the rows near their view: a state with many channels, direct chats and
// friends keeps few rows in the document, yet every row shows when its list is scrolled to it,
// arrow keys walk the channels past the drawn rows, a channel is dragged to another place, and a
// focused row is kept while its list scrolls away from it.

import type { Page } from "playwright-core";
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

type Json = Record<string, unknown>;

const kChannels = 120;
const kDirectChats = 60;
const kFriends = 300;

// Keeps the last "state" event the bridge socket brought, to build a long one of the same shape.
function keepLastState(): void {
  const Original = window.WebSocket;
  class Watched extends Original {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols);
      this.addEventListener("message", (event: MessageEvent) => {
        if (typeof event.data !== "string" || !event.data.includes('"state"')) return;
        try {
          const message = JSON.parse(event.data) as { event?: string; args?: unknown[] };
          const body = message.args?.[1] as { type?: string } | undefined;
          if (message.event === "mervik" && body?.type === "state") (window as unknown as { lastState: unknown }).lastState = body;
        } catch {
          // not a bridge message
        }
      });
    }
  }
  window.WebSocket = Watched;
}

function longState(sample: Json): Json {
  const channel = (sample.rooms as Json[])[0]!;
  const friend = (sample.friends as Json[])[0]!;
  const chat = (sample.directChats as Json[]).find((d) => d.service !== true)!;
  const friendId = (i: number) => String(30000000 + i);
  return {
    ...sample,
    rooms: Array.from({ length: kChannels }, (_, i) => ({
      ...channel,
      id: `ch-${i}`,
      name: `Канал ${i + 1}`,
      rooms: i % 10 === 0 ? [0, 1, 2].map((r) => ({ ...channel, id: `rm-${i}-${r}`, name: `Комната ${i + 1}.${r + 1}`, rooms: [], unread: 0, count: 0 })) : [],
    })),
    directChats: Array.from({ length: kDirectChats }, (_, i) => ({ ...chat, id: `dm-${i}`, name: `Собеседник ${i + 1}`, friendId: friendId(i), lastMessage: 1000 - i, unread: 0 })),
    friends: Array.from({ length: kFriends }, (_, i) => ({
      ...friend,
      id: `f-${i}`,
      friendId: friendId(i),
      name: `Друг ${String(i + 1).padStart(3, "0")}`,
      nickname: `Друг ${i + 1}`,
      online: i % 3 === 0,
      away: false,
    })),
  };
}

// Scrolls `scroller` from top to bottom a view at a time, collecting the texts `read` finds.
function collectWhileScrolling(page: Page, scroller: string, read: string, attribute: string | null): Promise<number> {
  return page.evaluate(
    async ({ scroller, read, attribute }) => {
      const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const box = document.querySelector<HTMLElement>(scroller)!;
      const seen = new Set<string>();
      box.scrollTop = 0;
      for (let step = 0; step < 500; step++) {
        await frames();
        for (const el of document.querySelectorAll(read)) seen.add((attribute ? el.getAttribute(attribute) : el.textContent) ?? "");
        if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) break;
        box.scrollTop += Math.max(1, box.clientHeight - 10);
      }
      box.scrollTop = 0;
      await frames();
      return seen.size;
    },
    { scroller, read, attribute },
  );
}

const count = (page: Page, selector: string) => page.evaluate((s) => document.querySelectorAll(s).length, selector);

it("draws only the rows near the view and every row once scrolled to", async () => {
  const stamp = Date.now();
  const account = await createAccount(stack.devOrigin, `lists-${stamp}@mervik.local`, "Списки");
  const friend = await createAccount(stack.devOrigin, `lists-friend-${stamp}@mervik.local`, "Друг");
  await control(stack.devOrigin, "/control/friendships", { a: account.email, b: friend.email });
  await control(stack.devOrigin, "/control/commands", { account: account.email, command: { type: "create", name: "Канал", targets: [], browse: false } });
  await control(stack.devOrigin, "/control/messages", { from: friend.email, to: account.email, text: "привет" });

  const page = await browser.context.newPage();
  await page.addInitScript(keepLastState);
  await page.goto(stack.launchUrl);
  await page.waitForURL(stack.origin + "/");
  await page.waitForSelector(".app-root[data-started]");
  await signInByEmail(page, account);
  await page.waitForSelector("#rooms .channel-name >> text=Канал");
  await page.waitForSelector("#direct-chats .direct-chat");
  const sample = (await page.evaluate(() => (window as unknown as { lastState: unknown }).lastState)) as Json;
  expect(sample?.type).toBe("state");

  const state = longState(sample);
  await page.evaluate((state) => {
    const p = (window as unknown as { mervikPage: { session: { id: string }; bridge: { receive(text: string): void } } }).mervikPage;
    p.bridge.receive(JSON.stringify({ event: "mervik", args: [p.session.id, state] }));
  }, state);
  await page.waitForSelector("#rooms .channel-name >> text=Канал 1");
  await page.waitForSelector("#online-friends .friend-name >> text=Друг 001");

  // Few rows drawn, and spacers make up the rest: the lists scroll as far as every row.
  const drawn = { channels: await count(page, "#rooms li.channel"), chats: await count(page, "#direct-chats > li"), friends: await count(page, "#home .friend-row") };
  expect(drawn.channels).toBeGreaterThan(5);
  expect(drawn.channels).toBeLessThan(40);
  expect(drawn.chats).toBeGreaterThan(4);
  expect(drawn.chats).toBeLessThan(30);
  expect(drawn.friends).toBeGreaterThan(5);
  expect(drawn.friends).toBeLessThan(60);
  await shot(page, "long-lists.png");

  expect(await collectWhileScrolling(page, "#rooms", "#rooms .channel-name", null)).toBe(kChannels);
  expect(await collectWhileScrolling(page, ".direct-chats-scroller", "#direct-chats .direct-chat", "title")).toBe(kDirectChats);
  expect(await collectWhileScrolling(page, "#main", "#home .friend-row .friend-name", null)).toBe(kFriends);

  // The arrow keys walk the channels past the drawn rows; each one reached is in view.
  await page.focus("#rooms li.channel .channel-open");
  for (let i = 0; i < 60; i++) await page.keyboard.press("ArrowDown");
  const reached = await page.evaluate(() => {
    const button = document.activeElement as HTMLElement;
    const list = document.querySelector("#rooms")!.getBoundingClientRect();
    const box = button.getBoundingClientRect();
    return { name: button.querySelector(".channel-name")?.textContent, inView: box.top >= list.top - 1 && box.bottom <= list.bottom + 1 };
  });
  expect(reached).toEqual({ name: "Канал 61", inView: true });

  // A channel dragged by its handle onto the lower half of another lands after it.
  await page.evaluate(() => (document.querySelector<HTMLElement>("#rooms")!.scrollTop = 0));
  await page.waitForSelector('#rooms li.channel[data-id="ch-1"]');
  const target = (await page.locator('#rooms li.channel[data-id="ch-4"] .channel-open').boundingBox())!;
  await page.dragAndDrop('#rooms li.channel[data-id="ch-1"] .drag-handle', '#rooms li.channel[data-id="ch-4"] .channel-open', {
    targetPosition: { x: 20, y: target.height - 4 },
  });
  await page.waitForFunction(() => document.querySelectorAll("#rooms li.channel")[4]?.getAttribute("data-id") === "ch-1");
  const order = await page.evaluate(() => [...document.querySelectorAll("#rooms li.channel")].slice(0, 6).map((li) => li.getAttribute("data-id")));
  expect(order).toEqual(["ch-0", "ch-2", "ch-3", "ch-4", "ch-1", "ch-5"]);

  // A focused direct chat stays in the document while its box scrolls far from it.
  await page.focus("#direct-chats li:first-child .direct-chat");
  await page.evaluate(async () => {
    const box = document.querySelector<HTMLElement>(".direct-chats-scroller")!;
    box.scrollTop = box.scrollHeight;
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  });
  expect(await page.evaluate(() => (document.activeElement as HTMLElement | null)?.getAttribute("title"))).toBe("Собеседник 1");
  expect(await page.evaluate(() => document.querySelector('#direct-chats .direct-chat[title="Собеседник 60"]') !== null)).toBe(true);
}, 90000);
