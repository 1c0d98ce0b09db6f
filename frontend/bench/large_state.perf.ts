// Processing and drawing a large "state": 200 channels (two rooms each), 1,000 friends and 100
// direct chats, built from the shape of the live state the devserver sent and handed to the page
// the way the bridge hands it every server event (as the socket message's text).

import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, signInByEmail, startStack, type Stack } from "../tests/e2e/harness";
import { installProbe, measure, probeTimes, profile, report } from "./support";

const kRuns = Number(process.env.MERVIK_BENCH_RUNS ?? 9);
const kChannels = 200;
const kFriends = 1000;
const kDirectChats = 100;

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

const hex = (n: number, width = 24) => n.toString(16).padStart(width, "0");
const friendId = (n: number) => String(20000000 + n);

// The live state with its lists replaced by `channels` channels, `friends` friends and
// `chats` direct chats shaped like the live entries; `variant` changes names and presence so
// that two states differ everywhere.
function bigState(sample: Json, variant: number, channels = kChannels, friends = kFriends, chats = kDirectChats): Json {
  const channel = (sample.rooms as Json[])[0]!;
  const friend = (sample.friends as Json[])[0]!;
  const chat = (sample.directChats as Json[]).find((d) => d.service !== true)!;
  const words = ["Кино", "Музыка", "Работа", "Игры", "Учёба", "Путешествия", "Спорт", "Книги"];
  return {
    ...sample,
    rooms: Array.from({ length: channels }, (_, i) => ({
      ...channel,
      id: `ch-${hex(i)}`,
      name: `${words[i % words.length]} ${i + 1}${variant ? " ·" : ""}`,
      owner: i % 3 === 0,
      unread: (i + variant) % 7 === 0 ? (i % 120) + 1 : 0,
      count: i % 5,
      rooms: [0, 1].map((r) => ({ ...channel, id: `rm-${hex(i * 2 + r)}`, name: r === 0 ? "Общий" : `Комната ${i + 1}`, rooms: [], unread: 0, count: 0, onlineMembers: [] })),
    })),
    friends: Array.from({ length: friends }, (_, i) => ({
      ...friend,
      id: hex(1000000 + i),
      friendId: friendId(i),
      name: `Друг ${i + 1}`,
      nickname: `Друг ${i + 1}`,
      online: (i + variant) % 4 === 0,
      away: (i + variant) % 12 === 0,
      lastSeenAt: new Date(Date.now() - i * 60000).toISOString(),
    })),
    directChats: Array.from({ length: chats }, (_, i) => ({
      ...chat,
      id: `dm-${hex(2000000 + i)}`,
      name: `Друг ${i + 1}`,
      friendId: friendId(i),
      lastMessage: 1000 - i,
      unread: (i + variant) % 9 === 0 ? i + 1 : 0,
    })),
  };
}

interface Timing {
  handled: number;
  script: number;
  painted: number;
  // Channel rows in the document when the render was timed as done.
  drawnChannels: number;
  rendered: number;
  frame: number;
  channels: number;
  friends: number;
  chats: number;
}

it("measures processing and drawing a state with 200 channels, 1,000 friends and 100 direct chats", async () => {
  const stamp = Date.now();
  const account = await createAccount(stack.devOrigin, `bench-large-${stamp}@mervik.local`, "Замер");
  const friend = await createAccount(stack.devOrigin, `bench-large-friend-${stamp}@mervik.local`, "Друг");
  await control(stack.devOrigin, "/control/friendships", { a: account.email, b: friend.email });
  await control(stack.devOrigin, "/control/commands", { account: account.email, command: { type: "create", name: "Канал", targets: [], browse: false } });
  await control(stack.devOrigin, "/control/messages", { from: friend.email, to: account.email, text: "привет" });

  const page = await browser.context.newPage();
  await page.addInitScript(installProbe);
  await page.goto(stack.launchUrl);
  await page.waitForURL(stack.origin + "/");
  await page.waitForSelector(".app-root[data-started]");
  await signInByEmail(page, account);
  await page.waitForSelector("#rooms .channel-name >> text=Канал");
  const sample = (await probeTimes(page)).lastState as Json;
  expect(sample?.type).toBe("state");

  // Hands one server event to the page as the bridge socket would, and times it: the page's own
  // handling (synchronous); its render, which the event queues as a microtask, with any renders
  // that render asks for in turn (microtasks too), and the layout of the result: the work before
  // the browser can paint it; then the next frame, and the task after that frame (painted).
  const deliver = (state: Json) =>
    page.evaluate((state) => {
      const page = (window as unknown as { mervikPage: { session: { id: string }; bridge: { receive(text: string): void } } }).mervikPage;
      const text = JSON.stringify({ event: "mervik", args: [page.session.id, state] });
      return new Promise<Timing>((resolve) => {
        performance.mark("bench-start");
        const start = performance.now();
        page.bridge.receive(text);
        const handled = performance.now();
        // Each link of the chain lets one more queued render run before it.
        let settled = Promise.resolve();
        for (let i = 0; i < 8; i++) settled = settled.then(() => {});
        void settled.then(() => {
          const script = performance.now();
          const drawnChannels = document.querySelectorAll("#rooms .channel-name").length;
          document.body.getBoundingClientRect();
          const rendered = performance.now();
          performance.mark("bench-end");
          requestAnimationFrame(() => {
            const frame = performance.now();
            const channel = new MessageChannel();
            channel.port1.onmessage = () =>
              resolve({
                handled: handled - start,
                script: script - start,
                rendered: rendered - start,
                frame: frame - start,
                painted: performance.now() - start,
                drawnChannels,
                channels: document.querySelectorAll("#rooms .channel-name").length,
                friends: document.querySelectorAll("#home .friend-row").length,
                chats: document.querySelectorAll("#direct-chats > *").length,
              });
            channel.port2.postMessage(0);
          });
        });
      });
    }, state);

  // An experiment for the page's authors: skip the rendering of rows out of view.
  if (process.env.MERVIK_BENCH_CONTENT_VISIBILITY) {
    await page.addStyleTag({ content: "#home .friend-row, #rooms li.channel { content-visibility: auto; contain-intrinsic-size: auto 48px; }" });
  }
  const small = [bigState(sample, 0, 5, 10, 3), bigState(sample, 1, 5, 10, 3)];
  const large = [bigState(sample, 0), bigState(sample, 1)];
  const initial: Timing[] = [];
  const update: Timing[] = [];
  for (let run = 0; run < kRuns; run++) {
    await deliver(small[run % 2]!);
    await page.waitForTimeout(50);
    initial.push(await deliver(large[run % 2]!));
    await page.waitForTimeout(50);
    // The same lists again with other names, presence and counts: an update of every row.
    update.push(await deliver(large[(run + 1) % 2]!));
    await page.waitForTimeout(50);
  }
  // The friends view draws only the rows near the view: scrolled through from top to bottom,
  // every channel and every friend shows up.
  const seen = await page.evaluate(async () => {
    const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const collect = async (scroller: Element, selector: string) => {
      const names = new Set<string>();
      scroller.scrollTop = 0;
      for (let step = 0; step < 2000; step++) {
        await frames();
        for (const el of document.querySelectorAll(selector)) names.add(el.textContent ?? "");
        if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) break;
        scroller.scrollTop += Math.max(1, scroller.clientHeight - 20);
      }
      scroller.scrollTop = 0;
      await frames();
      return names.size;
    };
    return {
      channels: await collect(document.querySelector("#rooms")!, "#rooms .channel-name"),
      friends: await collect(document.querySelector("#main")!, "#home .friend-row .friend-name"),
    };
  });
  expect(seen, "every row is drawn when scrolled to").toEqual({ channels: kChannels, friends: kFriends });
  // Each list alone, to see which one costs what.
  const parts = [
    { name: "200 channels alone", state: (v: number) => bigState(sample, v, kChannels, 10, 3) },
    { name: "1,000 friends alone", state: (v: number) => bigState(sample, v, 5, kFriends, 3) },
    { name: "100 direct chats alone", state: (v: number) => bigState(sample, v, 5, 10, kDirectChats) },
  ].map((part) => ({ ...part, states: [part.state(0), part.state(1)], times: [] as number[] }));
  for (let run = 0; run < kRuns; run++) {
    for (const part of parts) {
      await deliver(small[run % 2]!);
      await page.waitForTimeout(50);
      part.times.push((await deliver(part.states[run % 2]!)).rendered);
      await page.waitForTimeout(50);
    }
  }
  if (process.env.MERVIK_BENCH_PROFILE) {
    await profile(page, "large-state", () => deliver(large[0]!).then(() => deliver(small[0]!)).then(() => deliver(large[1]!)));
    for (const part of parts) {
      await deliver(small[0]!);
      await profile(page, `large-state, ${part.name}`, () => deliver(part.states[0]!).then(() => deliver(small[0]!)).then(() => deliver(part.states[1]!)));
    }
  }
  // The render was timed after it happened: the new channel rows were in the document by then.
  for (const t of [...initial, ...update]) expect(t.drawnChannels, "the large state's channels were drawn when timed").toBeGreaterThan(5);
  const last = update.at(-1)!;
  expect(last.channels, "channels are drawn").toBeGreaterThan(0);
  expect(last.friends, "friends are drawn").toBeGreaterThan(0);
  expect(await page.textContent("#network-state")).toBe("В сети");
  console.log(`drawn: ${last.channels} of ${kChannels} channels, ${last.friends} of ${kFriends} friend rows, ${last.chats} direct chats`);
  report("large-state", [
    measure("small → large state: handled (synchronous)", initial.map((t) => t.handled)),
    measure("small → large state: handled and rendered (every render it queued)", initial.map((t) => t.script)),
    measure("small → large state: handled, rendered and laid out", initial.map((t) => t.rendered), 50),
    measure("small → large state: until the next frame began", initial.map((t) => t.frame)),
    measure("small → large state: until the task after that frame (painted)", initial.map((t) => t.painted)),
    measure("large → large state (every row changed): rendered and laid out", update.map((t) => t.rendered), 50),
    measure("large → large state: until the task after the next frame (painted)", update.map((t) => t.painted)),
    ...parts.map((part) => measure(`small → ${part.name}: rendered and laid out`, part.times)),
  ]);
});
