// The e-mail sign-in steps: their texts, the request each sends, the checks before sending, and
// the step that follows an answer.

import type { EmailStep } from "../account_entry";

export interface StepTexts {
  title: string;
  description: string;
  button: string;
}

export function stepTexts(step: EmailStep, email: string): StepTexts {
  switch (step) {
    case "login":
      return { title: "Вход по почте", description: "Введите данные аккаунта Mervik.", button: "Войти" };
    case "send":
      return { title: "Создание аккаунта", description: "Отправим код на почту. Затем вы придумаете пароль.", button: "Получить код" };
    case "verify":
      return { title: "Проверьте почту", description: `Отправили код на ${email}. Он действует 5 минут.`, button: "Создать аккаунт" };
    case "totp":
      return { title: "Подтвердите вход", description: "Введите код аутентификатора или резервный код.", button: "Подтвердить вход" };
    case "reset":
      return {
        title: "Сброс защиты",
        description: "Код отправлен на резервную почту. Сброс отключит 2FA и завершит другие сеансы.",
        button: "Сбросить 2FA и войти",
      };
  }
}

export interface StepInput {
  email: string;
  password: string;
  code: string;
  ticket: string;
}

export const kPasswordLengthText = "Пароль должен содержать от 10 до 128 символов";
export const kEmailCodeText = "Введите 8 цифр кода из письма";
export const kSignInCodeText = "Введите код до 19 символов";
export const kEmailText = "Введите адрес почты";

// The request of `step`, or the text explaining what is wrong with the input.
export function stepRequest(step: EmailStep, input: StepInput): { request: Record<string, string> } | { error: string } {
  const email = input.email.trim();
  const code = input.code.trim();
  switch (step) {
    case "login":
      if (email === "" || input.password === "") return { error: kEmailText };
      return { request: { action: "login", email, password: input.password } };
    case "send":
      if (email === "") return { error: kEmailText };
      return { request: { action: "send", email } };
    case "verify": {
      const length = [...input.password].length;
      if (length < 10 || length > 128) return { error: kPasswordLengthText };
      if (!/^[0-9]{8}$/.test(code)) return { error: kEmailCodeText };
      return { request: { action: "verify", email, password: input.password, code, ticket: input.ticket } };
    }
    case "totp":
      if (code === "" || [...code].length > 19) return { error: kSignInCodeText };
      return { request: { action: "totp", ticket: input.ticket, code } };
    case "reset":
      if (!/^[0-9]{8}$/.test(code)) return { error: kEmailCodeText };
      return { request: { action: "reset", ticket: input.ticket, code } };
  }
}

export interface StepAnswer {
  id?: unknown;
  ticket?: unknown;
  totpRequired?: unknown;
  sent?: unknown;
}

// What an answer leads to: the finished account, or the next step (with the ticket to keep).
export function nextStep(answer: unknown, ticket: string): { done: string } | { step: EmailStep; ticket: string } {
  const a = (typeof answer === "object" && answer !== null ? answer : {}) as StepAnswer;
  if (typeof a.id === "string" && a.id !== "") return { done: a.id };
  const kept = typeof a.ticket === "string" && a.ticket !== "" ? a.ticket : ticket;
  if (a.totpRequired === true) return { step: "totp", ticket: kept };
  if (a.sent === true) return { step: "reset", ticket: kept };
  return { step: "verify", ticket: kept };
}

export const kResendSeconds = 60;

export function resendText(secondsLeft: number): string {
  return secondsLeft > 0 ? `Повторить через ${secondsLeft} с` : "Отправить ещё раз";
}
