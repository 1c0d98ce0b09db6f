import { describe, expect, it } from "vitest";
import { checkPins, kPinFormat, kPinMismatch, pinTexts } from "../../../src/accounts/signin";
import { kEmailCodeText, kPasswordLengthText, kSignInCodeText, nextStep, resendText, stepRequest, stepTexts } from "../../../src/accounts/signin_steps";

describe("e-mail steps", () => {
  it.each([
    ["login", "Вход по почте", "Войти"],
    ["send", "Создание аккаунта", "Получить код"],
    ["verify", "Проверьте почту", "Создать аккаунт"],
    ["totp", "Подтвердите вход", "Подтвердить вход"],
    ["reset", "Сброс защиты", "Сбросить 2FA и войти"],
  ] as const)("%s is titled %j with the button %j", (step, title, button) => {
    const t = stepTexts(step, "a@b.c");
    expect([t.title, t.button]).toEqual([title, button]);
  });

  it("names the address in the verify step", () => {
    expect(stepTexts("verify", "a@b.c").description).toBe("Отправили код на a@b.c. Он действует 5 минут.");
  });

  const input = { email: " a@b.c ", password: "x".repeat(10), code: "12345678", ticket: "t1" };
  it.each([
    { step: "login", over: {}, want: { action: "login", email: "a@b.c", password: "x".repeat(10) } },
    { step: "send", over: {}, want: { action: "send", email: "a@b.c" } },
    { step: "verify", over: {}, want: { action: "verify", email: "a@b.c", password: "x".repeat(10), code: "12345678", ticket: "t1" } },
    { step: "verify", over: { password: "x".repeat(9) }, error: kPasswordLengthText },
    { step: "verify", over: { password: "x".repeat(129) }, error: kPasswordLengthText },
    { step: "verify", over: { password: "x".repeat(128) }, want: { action: "verify", email: "a@b.c", password: "x".repeat(128), code: "12345678", ticket: "t1" } },
    { step: "verify", over: { code: "1234567" }, error: kEmailCodeText },
    { step: "verify", over: { code: "1234567a" }, error: kEmailCodeText },
    { step: "totp", over: { code: "123456" }, want: { action: "totp", ticket: "t1", code: "123456" } },
    { step: "totp", over: { code: "ABCD-EFGH-IJKL-MNOP" }, want: { action: "totp", ticket: "t1", code: "ABCD-EFGH-IJKL-MNOP" } },
    { step: "totp", over: { code: "ABCD-EFGH-IJKL-MNOPQ" }, error: kSignInCodeText },
    { step: "totp", over: { code: "  " }, error: kSignInCodeText },
    { step: "reset", over: {}, want: { action: "reset", ticket: "t1", code: "12345678" } },
  ] as const)("$step with $over", ({ step, over, ...expected }) => {
    const got = stepRequest(step, { ...input, ...over });
    if ("error" in expected) expect(got).toEqual({ error: expected.error });
    else expect(got).toEqual({ request: expected.want });
  });

  it.each([
    { answer: { id: "acc1", totpRequired: true }, want: { done: "acc1" } },
    { answer: { totpRequired: true, ticket: "t2" }, want: { step: "totp", ticket: "t2" } },
    { answer: { sent: true }, want: { step: "reset", ticket: "t1" } },
    { answer: {}, want: { step: "verify", ticket: "t1" } },
    { answer: null, want: { step: "verify", ticket: "t1" } },
    { answer: { id: "", ticket: 5 }, want: { step: "verify", ticket: "t1" } },
  ])("answer $answer", ({ answer, want }) => {
    expect(nextStep(answer, "t1")).toEqual(want);
  });

  it.each([
    [60, "Повторить через 60 с"],
    [1, "Повторить через 1 с"],
    [0, "Отправить ещё раз"],
  ])("resend button at %i s", (s, want) => {
    expect(resendText(s)).toBe(want);
  });
});

describe("PIN dialog", () => {
  it.each([
    { mode: "unlock", prot: true, title: "Введите PIN-код", button: "Войти" },
    { mode: "edit", prot: true, title: "Изменить PIN-код", button: "Сохранить PIN-код" },
    { mode: "edit", prot: false, title: "Задать PIN-код", button: "Сохранить PIN-код" },
    { mode: "disable", prot: true, title: "Отключить PIN-код", button: "Отключить" },
  ] as const)("$mode (protected: $prot)", ({ mode, prot, title, button }) => {
    expect(pinTexts(mode, prot)).toEqual({ title, button });
  });

  it.each([
    { mode: "unlock", prot: true, cur: "123456", next: "", rep: "", want: "" },
    { mode: "unlock", prot: true, cur: "12345", next: "", rep: "", want: kPinFormat },
    { mode: "unlock", prot: true, cur: "1234567890123", next: "", rep: "", want: kPinFormat },
    { mode: "edit", prot: false, cur: "", next: "123456789012", rep: "123456789012", want: "" },
    { mode: "edit", prot: false, cur: "", next: "123456", rep: "123457", want: kPinMismatch },
    { mode: "edit", prot: true, cur: "", next: "123456", rep: "123456", want: kPinFormat },
    { mode: "edit", prot: false, cur: "", next: "12a456", rep: "12a456", want: kPinFormat },
    { mode: "disable", prot: true, cur: "654321", next: "", rep: "", want: "" },
  ] as const)("$mode: $cur / $next / $rep", ({ mode, prot, cur, next, rep, want }) => {
    expect(checkPins(mode, prot, cur, next, rep)).toBe(want);
  });
});
