// The history with attachment cards: 200 image messages loaded into an open direct chat, then
// scrolled from the end to the top and back while a PerformanceObserver counts long tasks. The
// backend is asked nothing about these files: the page's `LocalAttachmentType` answers
// "image/png" and the local preview route serves one small picture, so the page's own work
// (cards, previews loading, the history's anchoring around them) is what is measured.

import { deflateSync } from "node:zlib";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, signInByEmail, startStack, type Stack } from "../tests/e2e/harness";
import { installProbe, measure, profile, report } from "./support";

const kImages = 200;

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

// A 320 × 240 PNG of one colour per row (the same picture for every card).
function picture(width = 320, height = 240): Buffer {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes: Buffer) => {
    let c = 0xffffffff;
    for (const b of bytes) c = table[(c ^ b) & 0xff]! ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "ascii");
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) rows.set([40, 100 + (y % 100), 160], row + 1 + x * 3);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header), chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

function imageHistory(room: string, mine: Json, theirs: Json, count: number): Json {
  const start = Date.now() - count * 45000;
  return {
    type: "history",
    room,
    before: "",
    readThrough: "",
    messages: Array.from({ length: count }, (_, n) => ({
      ...(n % 3 === 0 ? mine : theirs),
      id: `img-${String(n).padStart(6, "0")}`,
      time: new Date(start + n * 45000).toISOString(),
      text: "",
      clientTag: "",
      revision: 0,
      attachment: { id: n.toString(16).padStart(24, "0"), name: `фото-${n}.png`, size: 40960 + n, kind: "image" },
    })),
  };
}

async function openReader(): Promise<{ page: Page; room: string; mine: Json; theirs: Json }> {
  const stamp = Date.now();
  const reader = await createAccount(stack.devOrigin, `bench-images-${stamp}@mervik.local`, "Читатель");
  const writer = await createAccount(stack.devOrigin, `bench-sender-${stamp}@mervik.local`, "Собеседник");
  await control(stack.devOrigin, "/control/friendships", { a: reader.email, b: writer.email });
  await control(stack.devOrigin, "/control/messages", { from: writer.email, to: reader.email, text: "Привет из devserver" });
  await control(stack.devOrigin, "/control/messages", { from: reader.email, to: writer.email, text: "И тебе привет" });
  const page = await browser.context.newPage();
  await page.addInitScript(installProbe);
  const png = picture();
  await page.route("**/attachment-preview/**", (route) => route.fulfill({ status: 200, contentType: "image/png", body: png, headers: { "Cache-Control": "no-store" } }));
  await page.goto(stack.launchUrl);
  await page.waitForURL(stack.origin + "/");
  await page.waitForSelector(".app-root[data-started]");
  await signInByEmail(page, reader);
  // Every card has a local copy, as the benchmark's files are not in the backend's cache.
  await page.evaluate(() => {
    const bridge = (window as unknown as { mervikPage: { bridge: { call: (method: string, ...args: unknown[]) => Promise<unknown> } } }).mervikPage.bridge;
    const call = bridge.call.bind(bridge);
    bridge.call = (method: string, ...args: unknown[]) => (method === "LocalAttachmentType" ? Promise.resolve("image/png") : call(method, ...args));
  });
  const room = await page.evaluate(() => {
    const page = (window as unknown as { mervikPage: { state: { directChats: { value: { id: string; name: string }[] } }; openChat(id: string): void } }).mervikPage;
    const chat = page.state.directChats.value.find((d) => d.name === "Собеседник");
    if (chat) page.openChat(chat.id);
    return chat?.id ?? "";
  });
  expect(room).not.toBe("");
  await page.waitForFunction(() => document.querySelectorAll("#history .message[data-id]").length >= 2, undefined, { timeout: 15000 });
  const shape = (await page.evaluate(() => (window as unknown as { __probe: { lastHistory: unknown } }).__probe.lastHistory)) as Json | null;
  const live = shape!.messages as Json[];
  const mine = live.find((m) => m.mine === true)!;
  const theirs = live.find((m) => m.mine !== true)!;
  expect(mine && theirs).toBeTruthy();
  // The page must offer files on this connection, or no card would show its picture.
  expect(await page.evaluate(() => (window as unknown as { mervikPage: { attachments: { connection: { value: string } } } }).mervikPage.attachments.connection.value)).not.toBe("");
  return { page, room, mine, theirs };
}

it("scrolls a history of 200 image messages", async () => {
  const { page, room, mine, theirs } = await openReader();
  const event = imageHistory(room, mine, theirs, kImages);
  await page.evaluate((event) => {
    const page = (window as unknown as { mervikPage: { session: { id: string }; bridge: { receive(text: string): void } } }).mervikPage;
    page.bridge.receive(JSON.stringify({ event: "mervik", args: [page.session.id, event] }));
  }, event);
  await page.waitForSelector("#history .attachment-image:not(.skeleton) img", { timeout: 15000 });
  const scrollThrough = () =>
    page.evaluate(async () => {
      const el = document.getElementById("history")!;
      const long: number[] = [];
      const observer = new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) long.push(entry.duration);
      });
      observer.observe({ type: "longtask", buffered: false });
      const frames: number[] = [];
      const frame = () => new Promise<number>((r) => requestAnimationFrame(r));
      let last = await frame();
      performance.mark("bench-start");
      const step = Math.max(200, Math.round(el.clientHeight * 0.8));
      let steps = 0;
      while (el.scrollTop > 0 && steps < 5000) {
        el.scrollTop = Math.max(0, el.scrollTop - step);
        const now = await frame();
        frames.push(now - last);
        last = now;
        steps++;
      }
      const top = el.scrollTop;
      while (el.scrollTop + el.clientHeight < el.scrollHeight - 1 && steps < 10000) {
        el.scrollTop = el.scrollTop + step;
        const now = await frame();
        frames.push(now - last);
        last = now;
        steps++;
      }
      performance.mark("bench-end");
      await new Promise((r) => setTimeout(r, 300));
      observer.disconnect();
      const pictures = el.querySelectorAll(".attachment-image:not(.skeleton) img").length;
      return { long, frames, steps, top, height: el.scrollHeight, drawn: el.querySelectorAll(".message[data-id]").length, pictures, supported: PerformanceObserver.supportedEntryTypes.includes("longtask") };
    });
  // Once through to load every picture, then measured.
  await scrollThrough();
  const scroll = await scrollThrough();
  if (process.env.MERVIK_BENCH_PROFILE) await profile(page, "attachments-scroll", scrollThrough);
  expect(scroll.supported, "the browser reports long tasks").toBe(true);
  expect(scroll.top).toBe(0);
  expect(scroll.pictures).toBeGreaterThan(0);
  console.log(
    `scroll: ${scroll.steps} steps over ${scroll.height} px with ${scroll.drawn} messages (${scroll.pictures} pictures) in the document; ` +
      `long tasks over 50 ms: ${scroll.long.filter((d) => d > 50).length}${scroll.long.length ? ` (longest ${Math.max(...scroll.long).toFixed(0)} ms)` : ""}; ` +
      `frames over 50 ms: ${scroll.frames.filter((f) => f > 50).length} of ${scroll.frames.length}`,
  );
  report("attachments", [
    measure("scrolling 200 image messages: time between frames", scroll.frames),
    ...(scroll.long.length > 0 ? [measure("scrolling: long tasks (duration)", scroll.long)] : []),
  ]);
});
