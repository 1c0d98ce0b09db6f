// Air in a channel, in chromium with its fake microphone: joining builds the microphone graph
// with the noise gate and goes on air over WebRTC, the server hears the join, mute and deafen
// with the voice id it gave, and leaving names that id.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, openPage, shot, signInByEmail, startStack, type Stack } from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required"]);
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

interface VoiceCommand {
  type: string;
  enabled?: boolean;
  muted?: boolean;
  manualMute?: boolean;
  deaf?: boolean;
  from?: string;
  experimental?: boolean;
}

async function voiceCommands(email: string): Promise<VoiceCommand[]> {
  const { commands } = await control<{ commands: VoiceCommand[] }>(stack.devOrigin, `/control/commands?account=${encodeURIComponent(email)}`);
  return commands.filter((c) => c.type === "voice");
}

// Waits until the account's clients sent `count` "voice" commands; returns them.
async function waitVoice(email: string, count: number): Promise<VoiceCommand[]> {
  for (let i = 0; i < 100; i++) {
    const got = await voiceCommands(email);
    if (got.length >= count) return got;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`fewer than ${count} voice commands: ${JSON.stringify(await voiceCommands(email))}`);
}

const text = (page: Page, selector: string) => page.textContent(selector).then((t) => t ?? "");

it("joins air in a channel, mutes, deafens and leaves", async () => {
  const account = await createAccount(stack.devOrigin, "voice-a@example.test", "Анна");
  await control(stack.devOrigin, "/control/commands", { account: account.email, command: { type: "create", name: "Эфирный", targets: [], browse: false } });
  const page = await openPage(browser.context, stack.launchUrl);
  await browser.context.grantPermissions(["microphone"], { origin: stack.origin });
  await signInByEmail(page, account);
  await page.click("#rooms .channel-name >> text=Эфирный");
  await page.waitForSelector("#voice-action >> text=Войти в эфир");
  await page.click("#voice-action");
  await page.waitForSelector("#voice-card[data-on-air] .voice-title >> text=Вы в эфире", { timeout: 15000 });
  expect(await text(page, "#voice-transport")).toBe("WebRTC");
  const joined = await waitVoice(account.email, 1);
  expect(joined[0]).toMatchObject({ enabled: true, muted: false, manualMute: false, deaf: false, from: "", experimental: false });
  // The roster shows the own member on air once the server gave the voice id.
  await page.waitForSelector(".voice-member .voice-member-status >> text=В эфире");
  await page.click("#voice-mute");
  await page.waitForSelector("#voice-card .voice-title >> text=Микрофон выключен");
  await page.click("#voice-deafen");
  const changed = await waitVoice(account.email, 3);
  const voiceId = changed[1]!.from!;
  expect(voiceId).toMatch(/^[0-9a-f]{24}$/);
  expect(changed.slice(1).map((c) => [c.from, c.muted, c.manualMute, c.deaf])).toEqual([
    [voiceId, true, true, false],
    [voiceId, true, true, true],
  ]);
  await shot(page, "voice-room-on-air.png");
  await page.click("#voice-action");
  await page.waitForSelector("#voice-action >> text=Войти в эфир");
  const left = await waitVoice(account.email, 4);
  expect(left[3]).toMatchObject({ enabled: false, from: voiceId });
});
