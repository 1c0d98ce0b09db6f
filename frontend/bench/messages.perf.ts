// The conversation view: drawing a page of 50 varied messages (links, quotes, replies,
// reactions, emoji, forwarded and own messages), and scrolling through 2,000 loaded messages
// while a PerformanceObserver counts long tasks. The messages are shaped like the ones the
// devserver sent for a real direct chat and handed to the page as "history" events through the
// bridge, the way every server event arrives.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, signInByEmail, startStack, type Stack } from "../tests/e2e/harness";
import { installProbe, measure, profile, report } from "./support";

const kRuns = Number(process.env.MERVIK_BENCH_RUNS ?? 9) * 2 + 1;
const kPage = 50;
const kLoaded = 2000;

// MERVIK_BENCH_COMPARE names another build of the client: its page gets the same pages of 50,
// delivered in turn with this one's, so that both are measured in the same seconds (this
// machine's speed changes too much from one minute to the next to compare separate runs).
const kCompare = process.env.MERVIK_BENCH_COMPARE ?? "";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let other: { stack: Stack; browser: Awaited<ReturnType<typeof launchBrowser>> } | null = null;

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser();
  if (kCompare !== "") {
    const own = process.env.MERVIK_EXECUTABLE;
    process.env.MERVIK_EXECUTABLE = kCompare;
    try {
      other = { stack: await startStack(), browser: await launchBrowser() };
    } finally {
      process.env.MERVIK_EXECUTABLE = own;
    }
  }
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
  await other?.browser.close();
  await other?.stack.stop();
});

type Json = Record<string, unknown>;

const kTexts = [
  "Привет! Как дела?",
  "Посмотри статью: https://example.org/articles/42 — там всё подробно",
  "😀🎉",
  "Договорились, завтра в 10:00 у входа. Если опоздаю — напишу.",
  "Ссылки: https://mervik.local/docs и https://example.com/a/b?c=d#e",
  "👍",
  "Длинное сообщение, чтобы строка переносилась: ".repeat(4) + "конец.",
  "Строка один\nСтрока два\nСтрока три",
  "🔥🔥🔥",
  "Ок",
];

// Message `n` of a generated history; `prefix` keeps the ids of two histories apart.
function makeMessage(mine: Json, theirs: Json, prefix: string, n: number, start: number): Json {
  const own = n % 3 === 0;
  const base = own ? mine : theirs;
  const text = kTexts[n % kTexts.length]!;
  const out: Json = {
    ...base,
    id: `${prefix}-${String(n).padStart(6, "0")}`,
    time: new Date(start + n * 45000).toISOString(),
    text,
    clientTag: "",
    revision: n % 11 === 0 ? 1 : 0,
  };
  if (n % 5 === 2 && n > 0) {
    out.replyTo = `${prefix}-${String(n - 1).padStart(6, "0")}`;
    out.quote = { name: String(theirs.name ?? ""), kind: "text", text: kTexts[(n - 1) % kTexts.length] };
  }
  if (n % 4 === 1) out.reactions = { counts: { "👍": (n % 3) + 1, "❤️": 1, "😂": n % 2 }, mine: n % 8 === 1 ? "👍" : "", unseen: false };
  if (n % 13 === 7) out.forwardedFrom = { name: "Пересланный автор" };
  return out;
}

function history(room: string, mine: Json, theirs: Json, prefix: string, count: number): Json {
  const start = Date.now() - count * 45000;
  return {
    type: "history",
    room,
    messages: Array.from({ length: count }, (_, n) => makeMessage(mine, theirs, prefix, n, start)),
    before: "",
    readThrough: "",
  };
}

interface Timing {
  // The synchronous handling (decoding and the state's signals; Preact renders after it).
  handled: number;
  rendered: number;
  frame: number;
  painted: number;
  // Messages in the document when the render was timed, and whether the newest one was among them.
  drawn: number;
  newest: boolean;
}

// Hands one server event to the page as the bridge socket would; times its handling, its render
// with every render that render queued in turn (microtasks, run before a chain of microtasks
// queued after the event) and the layout of the result: the work before the browser can paint;
// then the next frame, and the task after that frame (painted). The "bench-start" and
// "bench-end" marks bound what the profile's trace counts.
function deliver(page: Page, event: Json): Promise<Timing> {
  const messages = event.messages as Json[];
  const newestId = String(messages.at(-1)?.id ?? "");
  return page.evaluate(([event, newestId]) => {
    const page = (window as unknown as { mervikPage: { session: { id: string }; bridge: { receive(text: string): void } } }).mervikPage;
    const text = JSON.stringify({ event: "mervik", args: [page.session.id, event] });
    return new Promise<Timing>((resolve) => {
      performance.mark("bench-start");
      const start = performance.now();
      page.bridge.receive(text);
      const handled = performance.now() - start;
      let settled = Promise.resolve();
      for (let i = 0; i < 8; i++) settled = settled.then(() => {});
      void settled.then(() => {
        document.body.getBoundingClientRect();
        const rendered = performance.now() - start;
        performance.mark("bench-end");
        const drawn = [...document.querySelectorAll<HTMLElement>("#history .message[data-id]")];
        const newest = drawn.some((m) => m.dataset.id === newestId);
        requestAnimationFrame(() => {
          const frame = performance.now() - start;
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve({ handled, rendered, frame, painted: performance.now() - start, drawn: drawn.length, newest });
          channel.port2.postMessage(0);
        });
      });
    });
  }, [event, newestId] as const);
}

// A reader signed in with the direct chat to its writer open, and the shape of the chat's
// messages as the service sent them.
async function openReader(stack: Stack, browser: Awaited<ReturnType<typeof launchBrowser>>): Promise<{ page: Page; room: string; mine: Json; theirs: Json }> {
  const stamp = Date.now();
  const reader = await createAccount(stack.devOrigin, `bench-reader-${stamp}@mervik.local`, "Читатель");
  const writer = await createAccount(stack.devOrigin, `bench-writer-${stamp}@mervik.local`, "Собеседник");
  await control(stack.devOrigin, "/control/friendships", { a: reader.email, b: writer.email });
  await control(stack.devOrigin, "/control/messages", { from: writer.email, to: reader.email, text: "Привет из devserver" });
  await control(stack.devOrigin, "/control/messages", { from: reader.email, to: writer.email, text: "И тебе привет" });

  const page = await browser.context.newPage();
  await page.addInitScript(installProbe);
  await page.goto(stack.launchUrl);
  await page.waitForURL(stack.origin + "/");
  await page.waitForSelector(".app-root[data-started]");
  await signInByEmail(page, reader);
  // Open the direct chat and take the shape of its messages from the history the service sent.
  const room = await page.evaluate(() => {
    const page = (window as unknown as { mervikPage: { state: { directChats: { value: { id: string; name: string }[] } }; openChat(id: string): void } }).mervikPage;
    const chat = page.state.directChats.value.find((d) => d.name === "Собеседник");
    if (chat) page.openChat(chat.id);
    return chat?.id ?? "";
  });
  expect(room).not.toBe("");
  await page.waitForSelector("#history .message[data-id]", { timeout: 15000 });
  await page.waitForFunction(() => document.querySelectorAll("#history .message[data-id]").length >= 2);
  const shape = (await page.evaluate(() => (window as unknown as { __probe: { lastHistory: unknown } }).__probe.lastHistory)) as Json | null;
  expect(shape?.type).toBe("history");
  const live = shape!.messages as Json[];
  const mine = live.find((m) => m.mine === true)!;
  const theirs = live.find((m) => m.mine !== true)!;
  expect(mine && theirs).toBeTruthy();
  // Any rules to try, as CSS text.
  if (process.env.MERVIK_BENCH_STYLE) await page.addStyleTag({ content: process.env.MERVIK_BENCH_STYLE });
  return { page, room, mine, theirs };
}

it("measures drawing 50 messages and scrolling through 2,000", async () => {
  const { page, room, mine, theirs } = await openReader(stack, browser);
  // An experiment for the page's authors: skip the rendering of messages out of view.
  if (process.env.MERVIK_BENCH_CONTENT_VISIBILITY) {
    await page.addStyleTag({ content: "#history > .message { content-visibility: auto; contain-intrinsic-size: auto 60px; }" });
  }

  // 50 messages, alternating between two histories so that every run draws every message anew.
  const pages = [history(room, mine, theirs, "a", kPage), history(room, mine, theirs, "b", kPage)];
  const pageTimes: Timing[] = [];
  const compared = other ? await openReader(other.stack, other.browser) : null;
  const comparedPages = compared ? [history(compared.room, compared.mine, compared.theirs, "a", kPage), history(compared.room, compared.mine, compared.theirs, "b", kPage)] : [];
  const comparedTimes: Timing[] = [];
  for (let run = 0; run < kRuns; run++) {
    const t = await deliver(page, pages[run % 2]!);
    if (run > 0) pageTimes.push(t);
    await page.waitForTimeout(30);
    if (!compared) continue;
    // The other page's rows grow in its idle time: not during this page's next run.
    await page.waitForTimeout(30);
    const c = await deliver(compared.page, comparedPages[run % 2]!);
    if (run > 0) comparedTimes.push(c);
    await page.waitForTimeout(60);
  }
  if (compared) {
    report("messages-compared", [
      measure(`${kPage} messages, this build: handled, rendered and laid out`, pageTimes.map((t) => t.rendered), 16),
      measure(`${kPage} messages, ${kCompare}: handled, rendered and laid out`, comparedTimes.map((t) => t.rendered), 16),
    ]);
    return;
  }
  // The first frame has the messages near the view (the newest among them); more rows around
  // the view are drawn in the frames after it.
  expect(pageTimes.at(-1)!.drawn).toBeGreaterThan(0);
  expect(pageTimes.at(-1)!.drawn).toBeLessThanOrEqual(kPage);
  expect(pageTimes.at(-1)!.newest).toBe(true);
  const first = pageTimes.at(-1)!.drawn;
  await page.waitForFunction((n) => document.querySelectorAll("#history .message[data-id]").length > n, first, { timeout: 5000 });

  const firstDrawn = pageTimes.map((t) => t.drawn).sort((a, b) => a - b);
  console.log(`${kPage} messages: ${firstDrawn[firstDrawn.length >> 1]} of them in the document in the first frame (median)`);
  if (process.env.MERVIK_BENCH_PAGE_ONLY) {
    // Only the pages of 50 (for trying changes to the message element quickly).
    if (process.env.MERVIK_BENCH_PROFILE) {
      const profiled = Number(process.env.MERVIK_BENCH_PROFILE_RUNS ?? 2);
      await profile(page, "messages-page", async () => {
        for (let run = 0; run < profiled; run++) {
          await deliver(page, pages[run % 2]!);
          await page.waitForTimeout(30);
        }
      });
    }
    report("messages-page", [
      measure(`${kPage} messages: handled, rendered and laid out`, pageTimes.map((t) => t.rendered), 16),
      measure(`${kPage} messages: until the task after the next frame (painted)`, pageTimes.map((t) => t.painted)),
    ]);
    return;
  }

  // 2,000 messages loaded, then scrolled from the end to the top and back under the long-task
  // observer.
  const big = history(room, mine, theirs, "c", kLoaded);
  const loaded: Timing[] = [];
  for (let run = 0; run < 3; run++) {
    loaded.push(await deliver(page, run % 2 === 0 ? big : history(room, mine, theirs, "d", kLoaded)));
    await page.waitForTimeout(100);
  }
  await deliver(page, big);
  await page.waitForTimeout(200);
  // Each step scrolls by 80 % of the view and waits for the frame that shows it. The time
  // between frames is the display's interval whenever the work fits in a frame, so it cannot
  // show the work growing; "work" is what the step costs the page's thread: from the frame's
  // start (the animation frame's timestamp; the scroll handlers run in that frame) to a task
  // posted from that frame's animation callbacks, which runs once the frame's rendering (the
  // renders the scroll caused, style, layout, resize observers, paint) is done.
  // MERVIK_BENCH_SCROLL_EXTRA_MS adds that much busy work to every scroll event, to check that
  // a regression shows in "work" (it should grow by about that much).
  const extra = Number(process.env.MERVIK_BENCH_SCROLL_EXTRA_MS ?? 0);
  const scrollThrough = () => page.evaluate(async (extraMs: number) => {
    const el = document.getElementById("history")!;
    const long: number[] = [];
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) long.push(entry.duration);
    });
    observer.observe({ type: "longtask", buffered: false });
    const busy = () => {
      const until = performance.now() + extraMs;
      while (performance.now() < until) { /* the synthetic regression */ }
    };
    if (extraMs > 0) el.addEventListener("scroll", busy, { passive: true });
    const frames: number[] = [];
    const work: number[] = [];
    const frame = () => new Promise<number>((r) => requestAnimationFrame(r));
    const afterFrame = () => new Promise<number>((r) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => r(performance.now());
      channel.port2.postMessage(0);
    });
    let last = await frame();
    await afterFrame();
    performance.mark("bench-start");
    const step = Math.max(200, Math.round(el.clientHeight * 0.8));
    let steps = 0;
    const scrollTo = async (top: number) => {
      el.scrollTop = top;
      const begun = await frame();
      const done = await afterFrame();
      frames.push(begun - last);
      work.push(done - begun);
      last = begun;
      steps++;
    };
    while (el.scrollTop > 0 && steps < 5000) await scrollTo(Math.max(0, el.scrollTop - step));
    const top = el.scrollTop;
    while (el.scrollTop + el.clientHeight < el.scrollHeight - 1 && steps < 10000) await scrollTo(el.scrollTop + step);
    performance.mark("bench-end");
    if (extraMs > 0) el.removeEventListener("scroll", busy);
    await new Promise((r) => setTimeout(r, 300));
    observer.disconnect();
    return { long, frames, work, steps, top, height: el.scrollHeight, drawn: el.querySelectorAll(".message[data-id]").length, supported: PerformanceObserver.supportedEntryTypes.includes("longtask") };
  }, extra);
  const scroll = await scrollThrough();
  if (process.env.MERVIK_BENCH_PROFILE) {
    await profile(page, "messages-scroll", scrollThrough);
    await profile(page, "messages-page", () => deliver(page, pages[0]!).then(() => deliver(page, pages[1]!)));
  }
  expect(scroll.supported, "the browser reports long tasks").toBe(true);
  expect(scroll.top).toBe(0);
  expect(loaded.at(-1)!.newest).toBe(true);
  console.log(
    `scroll: ${scroll.steps} steps over ${scroll.height} px with ${scroll.drawn} messages in the document; ` +
      `long tasks: ${scroll.long.length}${scroll.long.length ? ` (longest ${Math.max(...scroll.long).toFixed(0)} ms)` : ""}, ` +
      `long tasks over 50 ms: ${scroll.long.filter((d) => d > 50).length}; frames over 50 ms: ${scroll.frames.filter((f) => f > 50).length} of ${scroll.frames.length}`,
  );
  report("messages", [
    measure(`${kPage} messages: handled synchronously`, pageTimes.map((t) => t.handled)),
    measure(`${kPage} messages: handled, rendered and laid out`, pageTimes.map((t) => t.rendered), 16),
    measure(`${kPage} messages: until the next frame began`, pageTimes.map((t) => t.frame)),
    measure(`${kPage} messages: until the task after that frame (painted)`, pageTimes.map((t) => t.painted)),
    measure(`${kLoaded} messages: handled, rendered and laid out`, loaded.map((t) => t.rendered)),
    measure(`scrolling: work per step (frame start to its rendering done)${extra > 0 ? `, ${extra} ms added per scroll event` : ""}`, scroll.work),
    measure("scrolling: time between frames (the display's interval while the work fits)", scroll.frames),
    ...(scroll.long.length > 0 ? [measure("scrolling: long tasks (duration)", scroll.long)] : []),
  ]);
});
