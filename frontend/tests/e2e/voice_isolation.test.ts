// Personal voice isolation in chromium's audio thread, against a stand-in for the backend's
// isolation engine (the page's bridge answers the five isolation methods in the page itself):
// a voice sample recorded from the microphone (a tone file the test writes) is kept with the
// profile; on air the processed microphone goes out in 3,072-sample blocks one at a time,
// opening the microphone again starts a new epoch whose first block asks the engine to reset,
// and leaving stops the stream.

import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, openPage, shot, signInByEmail, startStack, type Stack } from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
const folder = mkdtempSync(join(tmpdir(), "mervik-e2e-voice-"));

// Eight seconds of a steady 220 Hz tone at 48 kHz, loud enough for every 20 ms frame to count.
function toneFile(): string {
  const rate = 48000;
  const samples = rate * 8;
  const data = Buffer.alloc(44 + samples * 2);
  data.write("RIFF", 0);
  data.writeUInt32LE(36 + samples * 2, 4);
  data.write("WAVEfmt ", 8);
  data.writeUInt32LE(16, 16);
  data.writeUInt16LE(1, 20);
  data.writeUInt16LE(1, 22);
  data.writeUInt32LE(rate, 24);
  data.writeUInt32LE(rate * 2, 28);
  data.writeUInt16LE(2, 32);
  data.writeUInt16LE(16, 34);
  data.write("data", 36);
  data.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(9000 * Math.sin((2 * Math.PI * 220 * i) / rate)), 44 + i * 2);
  const path = join(folder, "tone.wav");
  writeFileSync(path, data);
  return path;
}

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser([
    "--use-fake-device-for-media-stream",
    "--use-fake-ui-for-media-stream",
    `--use-file-for-fake-audio-capture=${toneFile()}`,
    "--autoplay-policy=no-user-gesture-required",
  ]);
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
  rmSync(folder, { recursive: true, force: true });
});

interface Seen {
  started: number[];
  blocks: { stream: number; chars: number; reset: boolean }[];
  stopped: number[];
  busy: number;
  mostBusy: number;
}

// The isolation engine's stand-in: every block answers with a third as many samples of a tone.
async function standInEngine(page: Page): Promise<void> {
  await page.evaluate(() => {
    type Bridge = { has(m: string): boolean; call(m: string, ...a: unknown[]): Promise<unknown> };
    const bridge = (window as unknown as { mervikPage: { bridge: Bridge } }).mervikPage.bridge;
    const has = bridge.has.bind(bridge);
    const call = bridge.call.bind(bridge);
    const seen: Seen = { started: [], blocks: [], stopped: [], busy: 0, mostBusy: 0 };
    (window as unknown as { isolationSeen: Seen }).isolationSeen = seen;
    const speech = new Int16Array(1024);
    for (let i = 0; i < speech.length; i++) speech[i] = Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / 16000));
    const bytes = new Uint8Array(speech.buffer);
    let text = "";
    for (const b of bytes) text += String.fromCharCode(b);
    const answer = btoa(text);
    const stubs: Record<string, (...a: unknown[]) => Promise<unknown>> = {
      VoiceModuleStatus: async () => ({ state: "ready", total: 78203624, received: 78203624 }),
      DownloadVoiceModule: async () => ({ state: "ready", total: 78203624, received: 78203624 }),
      StartVoiceIsolation: async (sample) => {
        seen.started.push(String(sample).length);
        return 5;
      },
      ProcessVoiceIsolation: async (stream, block, reset) => {
        seen.busy++;
        seen.mostBusy = Math.max(seen.mostBusy, seen.busy);
        seen.blocks.push({ stream: Number(stream), chars: String(block).length, reset: reset === true });
        await new Promise((r) => setTimeout(r, 5));
        seen.busy--;
        return answer;
      },
      StopVoiceIsolation: async (stream) => void seen.stopped.push(Number(stream)),
    };
    bridge.has = (m) => m in stubs || has(m);
    bridge.call = (m, ...a) => (m in stubs ? stubs[m]!(...a) : call(m, ...a));
  });
}

const seen = (page: Page) => page.evaluate(() => (window as unknown as { isolationSeen: Seen }).isolationSeen);

async function waitFor(page: Page, test: (s: Seen) => boolean, what: string): Promise<Seen> {
  for (let i = 0; i < 150; i++) {
    const s = await seen(page);
    if (test(s)) return s;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what}: ${JSON.stringify(await seen(page))}`);
}

it("sends the microphone through the isolation engine block by block, with epochs", async () => {
  const account = await createAccount(stack.devOrigin, `isolation-${Date.now()}@example.test`, "Ира");
  await control(stack.devOrigin, "/control/commands", { account: account.email, command: { type: "create", name: "Чистый звук", targets: [], browse: false } });
  const page = await openPage(browser.context, stack.launchUrl);
  await browser.context.grantPermissions(["microphone"], { origin: stack.origin });
  await signInByEmail(page, account);
  await standInEngine(page);

  // The sample: five seconds after the microphone processing (the gate off, since a tone is no
  // speech to it), kept with the profile on saving.
  await page.click("#open-settings");
  await page.click("#tab-voice");
  await page.uncheck("#pref-noise");
  await page.click("#voice-sample-record >> text=Записать образец");
  await page.waitForSelector("#voice-sample-left >> text=/^Говорите · осталось [1-5] с$/");
  await page.waitForSelector("#voice-sample-kept", { timeout: 15000 });
  expect(await page.textContent("#voice-sample-error")).toBe("");
  expect(await page.isChecked("#pref-voice-isolation")).toBe(true);
  await page.check("#pref-noise");
  await page.click("#prefs-save");
  await page.waitForSelector("#prefs", { state: "detached", timeout: 15000 });
  const kept = await page.evaluate(() => {
    const p = (window as unknown as { mervikPage: { storage: { get(k: string): unknown }; state: { subject: { value: string } } } }).mervikPage;
    return p.storage.get("mervik.voice." + p.state.subject.value) as { enabled: boolean; sample: string };
  });
  // 80,000 samples of 16 bits in Base64.
  expect([kept.enabled, kept.sample.length]).toEqual([true, 213336]);

  await page.click("#rooms .channel-name >> text=Чистый звук");
  await page.click("#voice-action >> text=Войти в эфир");
  await page.waitForSelector("#voice-card[data-on-air] .voice-title >> text=Вы в эфире", { timeout: 15000 });
  const first = await waitFor(page, (s) => s.blocks.length >= 5, "blocks on air");
  expect(first.started).toEqual([213336]);
  // 3,072 16-bit samples are 8,192 Base64 characters; one block at a time to stream 5.
  expect(first.blocks.every((b) => b.stream === 5 && b.chars === 8192)).toBe(true);
  expect(first.blocks[0]!.reset).toBe(false);
  expect(first.mostBusy).toBe(1);

  await page.click("#voice-mute");
  await page.waitForSelector("#voice-card .voice-title >> text=Микрофон выключен");
  const closed = (await seen(page)).blocks.length;
  await page.click("#voice-mute");
  const reopened = await waitFor(page, (s) => s.blocks.slice(closed).some((b) => b.reset), "a reset after the microphone opened again");
  // At most a block already on its way when the microphone closed comes without reset.
  expect(reopened.blocks.slice(closed).findIndex((b) => b.reset)).toBeLessThanOrEqual(1);
  await shot(page, "voice-isolation-on-air.png");

  await page.click("#voice-action");
  await page.waitForSelector("#voice-action >> text=Войти в эфир");
  await waitFor(page, (s) => s.stopped.length === 1, "the stream stopped");
  expect((await seen(page)).stopped).toEqual([5]);
  await page.close();
}, 120000);
