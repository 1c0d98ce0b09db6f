import { describe, expect, it } from "vitest";
import { checkDraft, finalDraft, kOptionColors, kPollTexts, optionColor, share, totalVotes, votesText } from "../../../src/polls/rules";

const ok = { question: "Куда идём?", options: ["Кино", "Парк"], anonymous: false };

describe("poll draft rules", () => {
  it.each([
    ["a valid draft", ok, "", ["", ""], true],
    ["an empty question", { ...ok, question: "  " }, kPollTexts.questionInvalid, ["", ""], false],
    ["a question of 200 characters", { ...ok, question: "в".repeat(200) }, "", ["", ""], true],
    ["a question of 201 characters", { ...ok, question: "в".repeat(201) }, kPollTexts.questionInvalid, ["", ""], false],
    ["an empty option", { ...ok, options: ["Кино", ""] }, "", ["", kPollTexts.optionInvalid], false],
    ["an option of 100 characters", { ...ok, options: ["Кино", "п".repeat(100)] }, "", ["", ""], true],
    ["an option of 101 characters", { ...ok, options: ["Кино", "п".repeat(101)] }, "", ["", kPollTexts.optionInvalid], false],
    ["options equal ignoring case", { ...ok, options: ["Да", "да"] }, "", ["", kPollTexts.optionsEqual], false],
    ["options equal after trimming", { ...ok, options: ["Ёж ", " ЁЖ", "Нет"] }, "", ["", kPollTexts.optionsEqual, ""], false],
    ["one option", { ...ok, options: ["Кино"] }, "", [""], false],
    ["ten options", { ...ok, options: Array.from({ length: 10 }, (_, i) => `в${i}`) }, "", Array(10).fill(""), true],
    ["eleven options", { ...ok, options: Array.from({ length: 11 }, (_, i) => `в${i}`) }, "", Array(11).fill(""), false],
  ])("%s", (_, draft, question, options, valid) => {
    expect(checkDraft(draft)).toEqual({ question, options, valid });
  });

  it("sends trimmed texts", () => {
    expect(finalDraft({ question: " Вопрос ", options: [" а", "б "], anonymous: true })).toEqual({ question: "Вопрос", options: ["а", "б"], anonymous: true });
  });
});

describe("poll card figures", () => {
  it.each([
    [0, "0 голосов"],
    [1, "1 голос"],
    [2, "2 голоса"],
    [4, "4 голоса"],
    [5, "5 голосов"],
    [11, "11 голосов"],
    [12, "12 голосов"],
    [14, "14 голосов"],
    [21, "21 голос"],
    [22, "22 голоса"],
    [101, "101 голос"],
    [111, "111 голосов"],
    [112, "112 голосов"],
    [1024, "1024 голоса"],
  ])("%i votes read %s", (count, text) => {
    expect(votesText(count)).toBe(text);
  });

  it("shares are rounded percentages of all votes", () => {
    const poll = {
      anonymous: true,
      myChoice: undefined,
      options: [1, 1, 1].map((count) => ({ text: "", count, voters: [] })),
    };
    const total = totalVotes(poll);
    expect(total).toBe(3);
    expect(poll.options.map((o) => share(o.count, total))).toEqual([33, 33, 33]);
    expect(share(2, 3)).toBe(67);
    expect(share(0, 0)).toBe(0);
  });

  it("colours options by position", () => {
    expect(kOptionColors.map((_, i) => optionColor(i))).toEqual([...kOptionColors]);
    expect(optionColor(0)).toBe("#ff9e71");
    expect(optionColor(9)).toBe("#a6bbc0");
  });
});
