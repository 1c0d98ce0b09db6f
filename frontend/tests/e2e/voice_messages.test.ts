// Voice messages between two friends against the real stack, in chromium with a fake microphone
// that plays a generated tone: one recorded by holding the button and released to send, one
// locked by moving up, listened to and then sent. The backend takes both (it checks every voice
// message's Ogg Opus stream before upload), and the friend's window plays them. One more, opened
// by keyboard and paused, is dropped with Escape.

import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { accountRows, control, createAccount, launchBrowser, openPage, openSwitcher, shot, signInByEmail, startStack, type Stack } from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let files: string;

// A 16-bit mono WAV of a 440 Hz tone at 48 kHz.
function toneWav(seconds: number): Buffer {
  const rate = 48_000;
  const count = rate * seconds;
  const out = Buffer.alloc(44 + count * 2);
  out.write("RIFF", 0);
  out.writeUInt32LE(36 + count * 2, 4);
  out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write("data", 36);
  out.writeUInt32LE(count * 2, 40);
  for (let i = 0; i < count; i++) out.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 0.5 * 32767), 44 + i * 2);
  return out;
}

beforeAll(async () => {
  stack = await startStack();
  files = mkdtempSync(join(tmpdir(), "mervik-e2e-voice-"));
  const wav = join(files, "tone.wav");
  writeFileSync(wav, toneWav(4));
  browser = await launchBrowser(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-audio-capture=${wav}`, "--autoplay-policy=no-user-gesture-required"]);
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

interface FileRecord {
  id: string;
  name: string;
  kind: string;
  size: number;
}

const historyFiles = (page: Page) =>
  page.evaluate(() => {
    const messages = (window as unknown as { mervikPage: { conversation: { messages: { value: { attachment: FileRecord | null }[] } } } }).mervikPage.conversation.messages.value;
    return messages.filter((m) => m.attachment !== null).map((m) => m.attachment!);
  });

async function waitForVoices(page: Page, count: number): Promise<FileRecord[]> {
  try {
    await page.waitForFunction(
      (count) => {
        const messages = (window as unknown as { mervikPage: { conversation: { messages: { value: { attachment: { kind: string } | null }[] } } } }).mervikPage.conversation.messages.value;
        return messages.filter((m) => m.attachment?.kind === "voice").length >= count;
      },
      count,
      { timeout: 30000, polling: 100 },
    );
  } catch (err) {
    const status = await page.textContent("#voice-recorder").catch(() => "");
    const notice = await page.textContent("#notice").catch(() => "");
    throw new Error(`waiting for ${count} voice messages: have ${JSON.stringify(await historyFiles(page))} (recorder ${JSON.stringify(status)}, notice ${JSON.stringify(notice)}): ${String(err)}`);
  }
  return (await historyFiles(page)).filter((f) => f.kind === "voice");
}

// Waits until the recorder's clock reads at least `seconds`.
async function recordedFor(page: Page, seconds: number): Promise<void> {
  await page.waitForFunction(
    (seconds) => {
      const [m = "0", s = "0"] = (document.querySelector("#voice-recorder .voice-clock")?.textContent ?? "0:00").split(":");
      return Number(m) * 60 + Number(s) >= seconds;
    },
    seconds,
    { timeout: 15000, polling: 50 },
  );
}

async function openDirect(page: Page, friend: string): Promise<void> {
  await page.bringToFront();
  await page.click(`#direct-chats .direct-chat[title="${friend}"]`);
  await page.waitForSelector("#composer #draft");
}

it("records, sends and plays voice messages between two friends", async () => {
  const stamp = Date.now();
  const anna = await createAccount(stack.devOrigin, `voice-anna-${stamp}@mervik.local`, "Анна");
  const boris = await createAccount(stack.devOrigin, `voice-boris-${stamp}@mervik.local`, "Борис");
  await control(stack.devOrigin, "/control/friendships", { a: anna.email, b: boris.email });
  await control(stack.devOrigin, "/control/messages", { from: boris.email, to: anna.email, text: "Скажи голосом" });

  const borisPage = await openPage(browser.context, stack.launchUrl);
  await signInByEmail(borisPage, anna);
  await signInByEmail(borisPage, boris);
  await openSwitcher(borisPage);
  const annaId = (await accountRows(borisPage)).find((r) => r.name === "Анна")!.id;
  await borisPage.keyboard.press("Escape");
  const annaWindow = await stack.startClient(["--account-window", annaId]);
  const annaPage = await openPage(browser.context, annaWindow.launchUrl);
  await annaPage.waitForFunction(() => document.querySelector("#network-state")?.textContent === "В сети", undefined, { timeout: 20000 });
  await browser.context.grantPermissions(["microphone"], { origin: annaWindow.origin });
  await openDirect(annaPage, "Борис");
  const button = await annaPage.waitForSelector("#voice-record-button", { timeout: 15000 });
  expect(await button.getAttribute("title")).toBe("Записать голосовое сообщение");

  // Held and released: sent at once.
  const box = (await button.boundingBox())!;
  await annaPage.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await annaPage.mouse.down();
  await annaPage.waitForSelector('#voice-recorder .voice-status[data-phase="recording"]', { timeout: 15000 });
  expect(await annaPage.textContent("#voice-recorder .voice-status")).toBe("Идёт запись");
  await recordedFor(annaPage, 2);
  // The tone moves the wave.
  expect(await annaPage.$$eval("#voice-recorder .voice-live-wave .voice-bar", (bars) => bars.filter((b) => parseFloat((b as HTMLElement).style.height) > 8).length)).toBeGreaterThan(3);
  await shot(annaPage, "voice-recording.png");
  await annaPage.mouse.up();
  await annaPage.waitForSelector("#voice-recorder", { state: "detached", timeout: 30000 });
  const [first] = await waitForVoices(annaPage, 1);
  expect(first!.name).toMatch(/\.ogg$/);
  expect(first!.size).toBeGreaterThan(1000);

  // Held, moved up to lock, released (still recording), listened to, then sent.
  await annaPage.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await annaPage.mouse.down();
  await annaPage.waitForSelector('#voice-recorder .voice-status[data-phase="recording"]', { timeout: 15000 });
  await annaPage.mouse.move(box.x + box.width / 2, box.y + box.height / 2 - 80, { steps: 4 });
  await annaPage.waitForSelector('#voice-recorder .voice-status:text-is("Микрофон зафиксирован")');
  await annaPage.mouse.up();
  await recordedFor(annaPage, 2);
  expect(await annaPage.textContent("#voice-recorder .voice-status")).toBe("Микрофон зафиксирован");
  await annaPage.click("#voice-listen");
  await annaPage.waitForSelector('#voice-recorder .voice-status[data-phase="ready"]', { timeout: 15000 });
  expect(await annaPage.textContent("#voice-recorder .voice-status")).toBe("Готово к отправке");
  await annaPage.waitForSelector('#voice-recorder .voice-player[data-playing="true"]', { timeout: 10000 });
  expect(await annaPage.getAttribute("#voice-recorder .voice-play", "title")).toBe("Приостановить · Моя запись");
  await annaPage.click("#voice-recorder #voice-send");
  await annaPage.waitForSelector("#voice-recorder", { state: "detached", timeout: 30000 });
  const sent = await waitForVoices(annaPage, 2);

  // Opened by keyboard: free mode with pause; Escape drops the recording.
  await annaPage.focus("#voice-record-button");
  await annaPage.keyboard.press("Enter");
  await annaPage.waitForSelector('#voice-recorder .voice-status[data-phase="recording"]', { timeout: 15000 });
  await annaPage.click("#voice-pause");
  await annaPage.waitForSelector('#voice-recorder .voice-status:text-is("На паузе")');
  expect(await annaPage.textContent("#voice-pause")).toBe("Продолжить");
  await annaPage.keyboard.press("Escape");
  await annaPage.waitForSelector("#voice-recorder", { state: "detached" });

  // Борис gets both, downloaded automatically, and plays the first.
  await openDirect(borisPage, "Анна");
  const card = `.attachment-card[data-attachment="${sent[0]!.id}"]`;
  await borisPage.waitForSelector(`${card} .voice-player`, { timeout: 30000 });
  await borisPage.waitForSelector(`.attachment-card[data-attachment="${sent[1]!.id}"] .voice-player`, { timeout: 30000 });
  expect(await borisPage.textContent(`${card} .attachment-title`)).toBe("Голосовое сообщение");
  // What Борис has is the Ogg Opus stream Анна recorded.
  const head = await borisPage.$eval(`${card} audio`, async (audio) => {
    const bytes = new Uint8Array(await (await fetch((audio as HTMLAudioElement).src)).arrayBuffer());
    return { size: bytes.length, magic: String.fromCharCode(...bytes.slice(0, 4)), codec: String.fromCharCode(...bytes.slice(28, 36)) };
  });
  expect(head).toEqual({ size: sent[0]!.size, magic: "OggS", codec: "OpusHead" });
  await borisPage.click(`${card} .voice-play`);
  await borisPage.waitForSelector(`${card} .voice-player[data-playing="true"]`);
  await borisPage.waitForFunction((sel) => (document.querySelector(`${sel} audio`) as HTMLAudioElement).currentTime > 0.3, card, { timeout: 10000, polling: 50 });
  expect(await borisPage.getAttribute(`${card} .voice-play`, "title")).toBe("Приостановить · Голосовое сообщение");
  // The recorded length (at least the two seconds waited for) and the decoded wave.
  const duration = await borisPage.textContent(`${card} .voice-duration`);
  expect(duration).toMatch(/^0:0[2-9]$/);
  // Seeking moves the playback.
  await borisPage.$eval(`${card} .voice-seek`, (input) => {
    const el = input as HTMLInputElement;
    el.value = "1.5";
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  expect(await borisPage.$eval(`${card} audio`, (a) => (a as HTMLAudioElement).currentTime)).toBeGreaterThanOrEqual(1.5);
  // Starting the second pauses the first.
  await borisPage.click(`.attachment-card[data-attachment="${sent[1]!.id}"] .voice-play`);
  await borisPage.waitForSelector(`${card} .voice-player[data-playing="false"]`);
  await shot(borisPage, "voice-received.png");
});
