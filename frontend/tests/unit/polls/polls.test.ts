import { signal } from "@preact/signals";
import { describe, expect, it } from "vitest";
import type { PollDraft } from "../../../src/protocol/commands";
import { Polls } from "../../../src/polls/polls";
import { kPollTexts } from "../../../src/polls/rules";

function setup() {
  const chat = signal("r1");
  const creatable = signal(new Set(["r1", "r2"]));
  const writable = new Set(["r1", "r2", "dm-1"]);
  let reply = "";
  const sent: { chat: string; draft: PollDraft; replyTo: string }[] = [];
  const votes: [string, string, number][] = [];
  const polls = new Polls({
    chat: () => chat.value,
    creatable: (c) => creatable.value.has(c),
    writable: (c) => writable.has(c),
    takeReply: () => {
      const r = reply;
      reply = "";
      return r;
    },
    sendPoll: (c, draft, replyTo) => sent.push({ chat: c, draft, replyTo }),
    vote: (c, id, choice) => votes.push([c, id, choice]),
  });
  return { polls, chat, creatable, writable, sent, votes, setReply: (id: string) => (reply = id) };
}

function fill(polls: Polls, question: string, options: string[]) {
  polls.setQuestion(question);
  while (polls.editor.value!.draft.options.length < options.length) polls.addOption();
  options.forEach((o, i) => polls.setOption(i, o));
}

describe("the poll editor", () => {
  it("opens only where polls can be made", () => {
    const { polls, chat } = setup();
    chat.value = "dm-1";
    expect(polls.offered()).toBe(false);
    polls.open();
    expect(polls.editor.value).toBeNull();
    chat.value = "r1";
    expect(polls.offered()).toBe(true);
    polls.open();
    expect(polls.editor.value?.draft).toEqual({ question: "", options: ["", ""], anonymous: false });
  });

  it("shows the problems of a draft only after a try and sends nothing", () => {
    const { polls, sent } = setup();
    polls.open();
    fill(polls, "Когда?", ["Да", "да"]);
    expect(polls.editor.value!.tried).toBe(false);
    expect(polls.submit()).toBe(false);
    expect(polls.editor.value!.tried).toBe(true);
    expect(polls.check()!.options).toEqual(["", kPollTexts.optionsEqual]);
    expect(sent).toEqual([]);
  });

  it("sends a valid draft trimmed, with the reply draft, and closes", () => {
    const { polls, sent, setReply } = setup();
    setReply("m7");
    polls.open();
    fill(polls, " Когда? ", ["Сегодня", "Завтра ", "Никогда"]);
    polls.setAnonymous(true);
    expect(polls.submit()).toBe(true);
    expect(sent).toEqual([{ chat: "r1", draft: { question: "Когда?", options: ["Сегодня", "Завтра", "Никогда"], anonymous: true }, replyTo: "m7" }]);
    expect(polls.editor.value).toBeNull();
  });

  it("keeps between two and ten options", () => {
    const { polls } = setup();
    polls.open();
    polls.removeOption(0);
    expect(polls.editor.value!.draft.options).toHaveLength(2);
    for (let i = 0; i < 12; i++) polls.addOption();
    expect(polls.editor.value!.draft.options).toHaveLength(10);
    polls.setOption(3, "четвёртый");
    polls.removeOption(2);
    expect(polls.editor.value!.draft.options[2]).toBe("четвёртый");
  });

  it("closes when the chat changes or polls can no longer be made there", () => {
    const { polls, chat, creatable } = setup();
    polls.open();
    chat.value = "r2";
    expect(polls.editor.value).toBeNull();
    polls.open();
    creatable.value = new Set(["r1"]);
    expect(polls.editor.value).toBeNull();
  });
});

describe("voting", () => {
  it("sends the chosen option only where writing is allowed", () => {
    const { polls, writable, votes } = setup();
    polls.vote("r1", "m1", 2);
    writable.delete("r1");
    polls.vote("r1", "m1", 1);
    expect(votes).toEqual([["r1", "m1", 2]]);
  });
});
