// @vitest-environment jsdom
// Polls in the whole page: created from the attach dialog of a channel room through the send
// queue, absent in direct chats, and voted on from the card.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "../../../src/app";
import { Page } from "../../../src/page";
import { FakeBackend, settle } from "../fake_backend";
import { step } from "../page_step";

const kMethods = ["Connect", "Accounts", "Send"];

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  document.body.innerHTML = "";
  document.body.className = "";
});

const state = (extra: Record<string, unknown> = {}) => ({
  type: "state",
  subject: "u1",
  name: "Я",
  room: "r1",
  polls: true,
  rooms: [{ id: "c1", name: "Канал", rooms: [{ id: "r1", name: "Общая" }] }],
  directChats: [{ id: "dm-1", name: "Вера", friendId: "22222222", canWrite: true }],
  ...extra,
});

async function openPage() {
  const backend = new FakeBackend((method) => (method === "Accounts" ? [] : null), kMethods);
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
  const sent = (type: string) =>
    backend
      .calls("Send")
      .map(([, text]) => JSON.parse(text as string) as Record<string, unknown>)
      .filter((c) => c.type === type);
  return { page, root, emit, sent };
}

function input(el: HTMLInputElement, value: string) {
  el.value = value;
  el.dispatchEvent(new Event("input", { bubbles: true }));
}

const click = (root: HTMLElement, selector: string) => step(() => root.querySelector<HTMLElement>(selector)!.click());

describe("polls in the page", () => {
  it("creates a poll from the attach dialog, refusing equal options first", async () => {
    const { root, emit, sent } = await openPage();
    await emit(state());
    await click(root, "#attach-button");
    expect(root.querySelector("#attach-poll")?.textContent).toBe("Опрос");
    await click(root, "#attach-poll");
    expect(root.querySelector("#attachment-modes")).toBeNull();
    const editor = root.querySelector<HTMLElement>("#poll-editor")!;
    expect(editor).not.toBeNull();
    await step(() => input(editor.querySelector("#poll-question")!, "Куда идём?"));
    const options = () => [...root.querySelectorAll<HTMLInputElement>("#poll-editor .poll-option-input")];
    await step(() => input(options()[0]!, "Да"));
    await step(() => input(options()[1]!, "да"));
    await click(root, "#poll-send");
    expect(root.querySelector("#poll-editor .poll-error")?.textContent).toBe("Варианты ответа должны отличаться.");
    expect(sent("createPoll")).toEqual([]);

    await step(() => input(options()[1]!, "Нет"));
    await click(root, "#poll-add-option");
    await step(() => input(options()[2]!, "Не знаю"));
    await click(root, "#poll-anonymous");
    expect(root.querySelector("#poll-editor .poll-hint")?.textContent).toBe("Участники видят только количество голосов.");
    await click(root, "#poll-send");
    expect(root.querySelector("#poll-editor")).toBeNull();
    expect(sent("createPoll")).toEqual([{ type: "createPoll", room: "r1", poll: { question: "Куда идём?", options: ["Да", "Нет", "Не знаю"], anonymous: true } }]);
  });

  it("offers no poll in a direct chat or without the server's polls", async () => {
    const { root, page, emit } = await openPage();
    await emit(state({ polls: false }));
    expect(page.polls.offered()).toBe(false);
    await emit(state({ room: "", chatRoom: "dm-1" }));
    expect(page.state.chat.value).toBe("dm-1");
    expect(page.polls.offered()).toBe(false);
    await step(() => page.sendAttachments.openAttach());
    expect(root.querySelector("#attach-poll")).toBeNull();
  });

  it("draws a poll card and votes from it", async () => {
    const { root, emit, sent } = await openPage();
    await emit(state());
    await emit({
      type: "history",
      room: "r1",
      messages: [
        {
          id: "m1",
          name: "Борис",
          text: "Когда?",
          time: new Date().toISOString(),
          poll: {
            anonymous: false,
            myChoice: 1,
            options: [
              { text: "Сегодня", count: 1, voters: [{ name: "Борис", friendId: "11111111" }] },
              { text: "Завтра", count: 2, voters: [{ name: "Я", friendId: "33333333" }, { name: "Вера", friendId: "22222222" }] },
            ],
          },
        },
      ],
    });
    const card = root.querySelector<HTMLElement>('.message[data-id="m1"] .poll-card')!;
    expect(card.querySelector(".poll-kind")?.textContent).toBe("Открытый опрос");
    expect(card.querySelector(".poll-question")?.textContent).toBe("Когда?");
    expect(card.querySelector(".poll-total")?.textContent).toBe("3 голоса");
    const buttons = [...card.querySelectorAll<HTMLButtonElement>(".poll-option")];
    expect(buttons.map((b) => [b.querySelector(".poll-option-share")!.textContent, b.getAttribute("aria-pressed")])).toEqual([
      ["33%", "false"],
      ["67%", "true"],
    ]);
    await step(() => buttons[0]!.click());
    expect(sent("votePoll")).toEqual([{ type: "votePoll", room: "r1", messageId: "m1", choice: 0 }]);
    await step(() => card.querySelector<HTMLButtonElement>(".poll-chart")!.click());
    expect([...root.querySelectorAll("#poll-voters .poll-voter-id")].map((e) => e.textContent)).toEqual(["@11111111", "@33333333", "@22222222"]);
  });

  it("disables voting and poll creation where the member may not write", async () => {
    const { root, page, emit, sent } = await openPage();
    await emit(
      state({
        rooms: [{ id: "c1", name: "Канал", owner: false, defaultRoleId: "member", permissions: ["viewRoom", "enterRoom"], rooms: [{ id: "r1", name: "Общая" }] }],
      }),
    );
    await emit({
      type: "history",
      room: "r1",
      messages: [{ id: "m1", name: "Борис", text: "Когда?", time: new Date().toISOString(), poll: { anonymous: true, options: [{ text: "Сегодня", count: 0 }, { text: "Завтра", count: 0 }] } }],
    });
    const buttons = [...root.querySelectorAll<HTMLButtonElement>('.message[data-id="m1"] .poll-option')];
    expect(buttons.map((b) => b.disabled)).toEqual([true, true]);
    // Anonymous and without votes: no chart, no voters.
    expect(root.querySelector('.message[data-id="m1"] .poll-kind')?.textContent).toBe("Анонимный опрос");
    expect(root.querySelector('.message[data-id="m1"] .poll-chart')).toBeNull();
    expect(root.querySelector('.message[data-id="m1"] .poll-total')?.textContent).toBe("0 голосов");
    page.polls.vote("r1", "m1", 0);
    await step();
    expect(sent("votePoll")).toEqual([]);
    expect(page.polls.offered()).toBe(false);
  });
});
