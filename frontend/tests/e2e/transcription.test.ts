// Transcription against the real stack: a voice message sent from the page shows
// "Расшифровать"; the first request offers the speech model's download, a download the website
// spoils (wrong digest) shows the backend's text and leaves the model absent, the next one
// succeeds and the silent recording reads "Речь не распознана". With the model ready the page
// offers voice replies and answers the server's job for the message.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { bridgeCall, control, createAccount, launchBrowser, openPage, shot, signInByEmail, startStack, type Stack } from "./harness";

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

async function sampleBase64(name: string): Promise<string> {
  const res = await fetch(`${stack.devOrigin}/control/samples/${name}`, { signal: AbortSignal.timeout(10000) });
  if (!res.ok) throw new Error(`sample ${name}: ${res.status}`);
  return Buffer.from(await res.arrayBuffer()).toString("base64");
}

const pageState = (page: Page) =>
  page.evaluate(() => {
    const p = (window as unknown as { mervikPage: { session: { id: string } | null; conversation: { chat: { value: string } } } }).mervikPage;
    return { session: p.session?.id ?? "", room: p.conversation.chat.value };
  });

interface Answer {
  room: string;
  messageId: string;
  text: string;
}

it("a voice message is transcribed after the model is downloaded, and the server's job is answered", async () => {
  const stamp = Date.now();
  const anna = await createAccount(stack.devOrigin, `tr-anna-${stamp}@mervik.local`, "Анна");
  const boris = await createAccount(stack.devOrigin, `tr-boris-${stamp}@mervik.local`, "Борис");
  await control(stack.devOrigin, "/control/friendships", { a: anna.email, b: boris.email });
  await control(stack.devOrigin, "/control/messages", { from: boris.email, to: anna.email, text: "Расскажи голосом" });

  const page = await openPage(browser.context, stack.launchUrl);
  await signInByEmail(page, anna);
  expect(await bridgeCall(page, "TranscriptionModuleReady")).toBe(false);
  const asset = await page.evaluate(async () => (await fetch("/vendor/gigaam/encoder_int8.onnx")).status);
  expect(asset).toBe(404);

  await page.click(`#direct-chats .direct-chat[title="Борис"]`);
  await page.waitForSelector("#composer #draft");
  // The composer is drawn as the chat opens; its history (and the chat's id with it) follows.
  await page.waitForFunction(() => (window as unknown as { mervikPage: { conversation: { chat: { value: string } } } }).mervikPage.conversation.chat.value !== "");
  const { session, room } = await pageState(page);
  expect(room).not.toBe("");
  await bridgeCall(page, "SendVoiceAttachment", session, room, await sampleBase64("voice.ogg"));

  const card = page.locator(".attachment-card.kind-voice").last();
  await card.locator(".voice-transcript-start").waitFor({ timeout: 30000 });

  // A spoiled download: the backend's text in the dialog, nothing installed.
  await control(stack.devOrigin, "/control/speech-model", { fault: "digest" });
  await card.locator(".voice-transcript-start").click();
  const dialog = page.locator(".transcription-dialog");
  await dialog.getByText("Скачать модуль расшифровки?").waitFor();
  await dialog.getByRole("button", { name: "Скачать", exact: true }).click();
  await dialog.getByText("Загруженный модуль не прошёл проверку целостности").waitFor({ timeout: 30000 });
  expect(await bridgeCall(page, "TranscriptionModuleReady")).toBe(false);

  await control(stack.devOrigin, "/control/speech-model", { fault: "none" });
  await dialog.getByRole("button", { name: "Скачать", exact: true }).click();
  await card.locator(".voice-transcript-text").waitFor({ timeout: 60000 });
  expect(await card.locator(".voice-transcript-text").textContent()).toBe("Речь не распознана");
  expect(await bridgeCall(page, "TranscriptionModuleReady")).toBe(true);
  await shot(page, "transcription-card.png");

  await card.getByRole("button", { name: "Скрыть текст" }).click();
  expect(await card.locator(".voice-transcript-text").count()).toBe(0);
  await card.getByRole("button", { name: "Показать текст" }).waitFor();

  // The model became ready: the page offered voice replies and answered the message's job
  // (empty text: nothing was recognised).
  let answers: Answer[] = [];
  for (let i = 0; i < 200 && answers.length === 0; i += 1) {
    answers = (await control<{ answers: Answer[] }>(stack.devOrigin, "/control/voice-replies")).answers;
    if (answers.length === 0) await page.waitForTimeout(100);
  }
  expect(answers.length).toBe(1);
  expect(answers[0]!.room).toBe(room);
  expect(answers[0]!.text).toBe("");
  const commands = (await control<{ commands: { type: string }[] }>(stack.devOrigin, `/control/commands?account=${encodeURIComponent(anna.email)}`)).commands;
  expect(commands.filter((c) => c.type === "voiceReplyReady").length).toBe(1);
});
