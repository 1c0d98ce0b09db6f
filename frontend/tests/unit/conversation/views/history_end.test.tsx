// @vitest-environment jsdom
// The history's end: the user's own scroll up always leaves it, content arriving keeps a view
// that is at the end there. The layout is faked: each message is 100 px tall in a 400 px view.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "../../../../src/app";
import { Page } from "../../../../src/page";
import { HistoryEnd, kAtEndPx } from "../../../../src/conversation/views/history_end";
import { FakeBackend, settle } from "../../fake_backend";
import { step } from "../../page_step";

const kView = 400;
const kRow = 100;

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  document.body.innerHTML = "";
  document.body.className = "";
});


const state = {
  type: "state",
  subject: "u1",
  name: "Я",
  friendId: "12345678",
  room: "r1",
  rooms: [{ id: "c1", name: "Канал", rooms: [{ id: "r1", name: "Общая", unread: 0 }] }],
  directChats: [],
};

// An element whose content is as tall as the chat's messages and whose position clamps like a browser's.
function fakeLayout(el: HTMLElement, page: Page): void {
  let top = 0;
  const height = () => kView + kRow * page.conversation.messages.value.length;
  Object.defineProperty(el, "clientHeight", { configurable: true, get: () => kView });
  Object.defineProperty(el, "clientWidth", { configurable: true, get: () => 600 });
  Object.defineProperty(el, "scrollHeight", { configurable: true, get: height });
  Object.defineProperty(el, "scrollTop", {
    configurable: true,
    get: () => top,
    set: (v: number) => (top = Math.max(0, Math.min(v, height() - kView))),
  });
}

async function openChat() {
  const backend = new FakeBackend((method) => (method === "Accounts" ? [] : null), ["Connect", "Accounts", "LocalHistory", "Send"]);
  const root = document.createElement("div");
  document.body.appendChild(root);
  const page = new Page();
  pages.push(page);
  await act(async () => {
    render(<App page={page} />, root);
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
  });
  await step(() => page.connect());
  const attempt = backend.calls("Connect").at(-1)![0] as string;
  const emit = (event: Record<string, unknown>) => step(() => backend.emit("mervik", attempt, event));
  await emit(state);
  const history = root.querySelector<HTMLElement>("#history")!;
  fakeLayout(history, page);
  await emit({ type: "history", room: "r1", messages: [1, 2, 3, 4, 5].map((n) => ({ id: `m${n}`, name: "Аня", text: `${n}` })) });
  // The user's scroll: the position moves, then the browser reports it.
  const userScroll = (top: number) =>
    step(() => {
      history.scrollTop = top;
      history.dispatchEvent(new Event("scroll"));
    });
  let next = 6;
  const arrive = () => emit({ type: "message", room: "r1", message: { id: `m${next++}`, name: "Аня", text: "новое" } });
  return { page, history, userScroll, arrive };
}

describe("scrolling away from the end", () => {
  // A WebKitGTK wheel step, a chromium one, a touchpad's smallest: all inside the at-end band.
  it.each([40, 50, 1])("a step of %i px up leaves the end, and new messages do not pull the view back", async (px) => {
    const { page, history, userScroll, arrive } = await openChat();
    const end = 5 * kRow;
    expect(history.scrollTop).toBe(end);
    expect(page.conversation.atEnd.value).toBe(true);

    await userScroll(end - px);
    expect(page.conversation.atEnd.value).toBe(false);
    await arrive();
    expect(history.scrollTop).toBe(end - px);
    expect(page.conversation.atEnd.value).toBe(false);

    // Back down into the band by the user's own scroll: at the end again, and followed.
    await userScroll(6 * kRow - 30);
    expect(page.conversation.atEnd.value).toBe(true);
    await arrive();
    expect(history.scrollTop).toBe(7 * kRow);
    expect(page.conversation.atEnd.value).toBe(true);
  });

  it("keeps following the end when nothing but content moved", async () => {
    const { page, history, arrive } = await openChat();
    await arrive();
    await arrive();
    expect(history.scrollTop).toBe(7 * kRow);
    expect(page.conversation.atEnd.value).toBe(true);
  });

  it("comes back to the end by the scroll-to-end button from far up", async () => {
    const { page, history, userScroll, arrive } = await openChat();
    await userScroll(0);
    const button = document.querySelector<HTMLElement>("#scroll-end")!;
    expect(button).not.toBeNull();
    await step(() => button.click());
    expect(history.scrollTop).toBe(5 * kRow);
    expect(page.conversation.atEnd.value).toBe(true);
    await arrive();
    expect(history.scrollTop).toBe(6 * kRow);
  });
});

describe("HistoryEnd", () => {
  // From a view at the end (position 500, distance 0): a sequence of positions with their
  // distances, each either the user's (observe) or the page's (placed), and the verdict after it.
  it.each([
    { name: "content grows under a view at the end", moves: [["observe", 500, 30]], atEnd: true },
    { name: "content grows past the band", moves: [["observe", 500, kAtEndPx + 1]], atEnd: false },
    { name: "the user scrolls up inside the band", moves: [["observe", 460, 40]], atEnd: false },
    { name: "the page moves the view up itself", moves: [["placed", 470, 30], ["observe", 470, 30]], atEnd: true },
    { name: "the user scrolls up, then down into the band", moves: [["observe", 300, 200], ["observe", 470, 30]], atEnd: true },
    { name: "the user scrolls up, then content grows", moves: [["observe", 460, 40], ["observe", 460, 10]], atEnd: false },
    { name: "the user scrolls up, then reaches the very end", moves: [["observe", 460, 40], ["observe", 460, 0]], atEnd: true },
    { name: "rounding of a fractional position", moves: [["observe", 499.8, 0.2], ["observe", 499.6, 5]], atEnd: true },
    { name: "tiny steps up add up", moves: [["observe", 499.7, 5], ["observe", 499.4, 5], ["observe", 499.1, 5]], atEnd: false },
  ] as const)("$name", ({ moves, atEnd }) => {
    const tracker = new HistoryEnd();
    tracker.observe(500, 0);
    for (const [kind, top, distance] of moves) {
      if (kind === "placed") tracker.placed(top);
      else tracker.observe(top, distance);
    }
    const last = moves.at(-1)!;
    expect(tracker.atEnd(last[2])).toBe(atEnd);
  });

  it("a reset forgets that the user left", () => {
    const tracker = new HistoryEnd();
    tracker.observe(500, 0);
    tracker.observe(450, 50);
    expect(tracker.atEnd(50)).toBe(false);
    tracker.reset();
    expect(tracker.atEnd(50)).toBe(true);
  });
});
