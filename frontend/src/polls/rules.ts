// What a poll may hold, how its draft is checked, and the figures its card shows.

import type { Poll } from "../protocol/records";

export const kPollTexts = {
  entry: "Опрос",
  title: "Новый опрос",
  question: "Вопрос",
  questionInvalid: "Введите вопрос длиной от 1 до 200 символов.",
  optionInvalid: "Введите от 1 до 100 символов.",
  optionsEqual: "Варианты ответа должны отличаться.",
  option: "Вариант ",
  addOption: "Добавить вариант",
  removeOption: "Убрать вариант",
  anonymous: "Анонимный опрос",
  open: "Открытый опрос",
  anonymousHint: "Участники видят только количество голосов.",
  openHint: "Участники видят, кто какой вариант выбрал.",
  send: "Отправить",
  cancel: "Отмена",
  voters: "Кто проголосовал",
} as const;

export const kQuestionMaxChars = 200;
export const kOptionMaxChars = 100;
export const kMinOptions = 2;
export const kMaxOptions = 10;

// The colour of each option by position (a poll holds at most ten).
export const kOptionColors = ["#ff9e71", "#bd9dd2", "#90bdb4", "#e6bf77", "#8faac9", "#d691ac", "#c5cc83", "#dfb39e", "#a9afe4", "#a6bbc0"] as const;

// An open poll's chart segment carries at most this many voter avatars.
export const kMaxSegmentAvatars = 24;

export interface PollEditorDraft {
  question: string;
  options: readonly string[];
  anonymous: boolean;
}

// What is wrong with a draft: the question's text, each option's text ("" where it is fine), and
// whether the draft can be sent.
export interface DraftCheck {
  question: string;
  options: string[];
  valid: boolean;
}

function lengthFits(text: string, max: number): boolean {
  const n = text.trim().length;
  return n >= 1 && n <= max;
}

export function checkDraft(draft: PollEditorDraft): DraftCheck {
  const question = lengthFits(draft.question, kQuestionMaxChars) ? "" : kPollTexts.questionInvalid;
  const seen = new Set<string>();
  const options = draft.options.map((text) => {
    if (!lengthFits(text, kOptionMaxChars)) return kPollTexts.optionInvalid;
    const key = text.trim().toLocaleLowerCase("ru");
    if (seen.has(key)) return kPollTexts.optionsEqual;
    seen.add(key);
    return "";
  });
  const counted = draft.options.length >= kMinOptions && draft.options.length <= kMaxOptions;
  return { question, options, valid: counted && question === "" && options.every((o) => o === "") };
}

// The draft as it is sent: texts trimmed.
export function finalDraft(draft: PollEditorDraft): PollEditorDraft {
  return { question: draft.question.trim(), options: draft.options.map((o) => o.trim()), anonymous: draft.anonymous };
}

export function canAddOption(count: number): boolean {
  return count < kMaxOptions;
}

// Options can be removed while more than the minimum remain.
export function canRemoveOption(count: number): boolean {
  return count > kMinOptions;
}

// Russian plural of "голос" for a count.
export function votesText(count: number): string {
  const n = Math.abs(Math.trunc(count));
  const last = n % 10;
  const lastTwo = n % 100;
  let word = "голосов";
  if (lastTwo < 11 || lastTwo > 14) {
    if (last === 1) word = "голос";
    else if (last >= 2 && last <= 4) word = "голоса";
  }
  return `${n} ${word}`;
}

export function totalVotes(poll: Poll): number {
  return poll.options.reduce((sum, o) => sum + Math.max(0, o.count), 0);
}

// An option's rounded percentage of all votes (0 without votes).
export function share(count: number, total: number): number {
  return total > 0 ? Math.round((Math.max(0, count) * 100) / total) : 0;
}

export function optionColor(index: number): string {
  return kOptionColors[((index % kOptionColors.length) + kOptionColors.length) % kOptionColors.length]!;
}
