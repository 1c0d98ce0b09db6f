// Two desktop windows (WebKitGTK, which has no WebRTC) on one channel's air hear each other over
// the direct transport. Each window has a PulseAudio daemon of its own: a sine source is its
// microphone (Анна 440 Hz, Борис 660 Hz) and a null sink its speakers. What the test records from
// a window's speakers must carry the other person's tone, and not its own: the whole road from
// the capture worklet through SendVoiceFrame, the transport, "voiceFrame" and the playback clock
// to WebKit's audio output.
//
// The accounts are signed in and the channel opened once in chromium with the same folders, so
// the windows come up on their own with the channel restored; the one click per window ("Войти в
// эфир") goes through xdotool, at the place chromium draws the button at the window's size.

import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { accountRows, control, createAccount, launchBrowser, openPage, openSwitcher, signInByEmail, startStack, type ServiceAccount, type Stack } from "./harness";
import { installed, clickIn, placeWindow, startPulse, startWindow, startXvfb, toneAmplitude, until, type Display, type Pulse, type Window } from "./desktop_support";
import { setVoicePreferences, waitAccount } from "./voice_probe";

let stack: Stack;
let dir: string;
let xvfb: Display | null = null;
const pulses: Pulse[] = [];
const windows: Window[] = [];

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "mervik-desktop-voice-"));
  stack = await startStack();
});

afterAll(async () => {
  for (const w of windows) await w.stop();
  for (const p of pulses) await p.stop();
  await xvfb?.stop();
  await stack?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

interface VoiceCommand {
  type: string;
  enabled?: boolean;
  experimental?: boolean;
}

async function voiceCommands(email: string): Promise<VoiceCommand[]> {
  const { commands } = await control<{ commands: VoiceCommand[] }>(stack.devOrigin, `/control/commands?account=${encodeURIComponent(email)}`);
  return commands.filter((c) => c.type === "voice");
}

async function connections(email: string): Promise<number> {
  const u = await control<{ connections: number }>(stack.devOrigin, `/control/users?account=${encodeURIComponent(email)}`);
  return u.connections;
}

// Clicks "Войти в эфир" until the account's window sent its join (the window may still be
// restoring the channel at the first click); never clicks again after the join.
async function joinAir(display: string, window: string, account: ServiceAccount, at: { x: number; y: number }): Promise<VoiceCommand> {
  return until(`${account.email} did not join air`, 40000, async () => {
    const joined = (await voiceCommands(account.email)).find((c) => c.enabled === true);
    if (joined) return joined;
    clickIn(display, window, at.x, at.y);
    await new Promise((r) => setTimeout(r, 1500));
    return undefined;
  });
}

it.skipIf(!installed("Xvfb", "xdotool", "pulseaudio", "pactl", "parec"))("two desktop windows on air over the direct transport play each other's microphone", async () => {
  const stamp = Date.now();
  const anna = await createAccount(stack.devOrigin, `desk-anna-${stamp}@mervik.local`, "Анна");
  const boris = await createAccount(stack.devOrigin, `desk-boris-${stamp}@mervik.local`, "Борис");
  await control(stack.devOrigin, "/control/friendships", { a: anna.email, b: boris.email });
  const borisUser = await control<{ memberId: string }>(stack.devOrigin, `/control/users?account=${encodeURIComponent(boris.email)}`);
  await control(stack.devOrigin, "/control/commands", { account: anna.email, command: { type: "create", name: "Настольный эфир", targets: [borisUser.memberId], browse: false } });

  // Both accounts signed in with the channel open and the gate off (a sine is no speech), and
  // where the join button sits in a window of the desktop's size.
  const browser = await launchBrowser();
  let button: { x: number; y: number };
  let annaId: string;
  try {
    const page = await openPage(browser.context, stack.launchUrl);
    for (const account of [anna, boris]) {
      await signInByEmail(page, account);
      await waitAccount(page, account.id);
      await page.click("#rooms .channel-name >> text=Настольный эфир", { timeout: 15000 });
      await page.waitForSelector("#voice-action >> text=Войти в эфир");
      await setVoicePreferences(page, { noise: false });
    }
    // The desktop window draws its own window bar above the same layout.
    const bar = await page.evaluate(() => parseFloat(getComputedStyle(document.querySelector(".app-root")!).getPropertyValue("--bar-height")));
    expect(bar).toBeGreaterThan(0);
    // The window's page is its 1200 × 790 less that bar.
    await page.setViewportSize({ width: 1200, height: 790 - bar });
    const box = (await page.locator("#voice-action").boundingBox())!;
    button = { x: box.x + box.width / 2, y: bar + box.y + box.height / 2 };
    await openSwitcher(page);
    annaId = (await accountRows(page)).find((r) => r.name === "Анна")!.id;
    await page.close();
  } finally {
    await browser.close();
  }
  expect(await stack.client.stop()).toBe(0);

  xvfb = await startXvfb();
  const annaPulse = await startPulse(join(dir, "pulse-anna"), 440);
  const borisPulse = await startPulse(join(dir, "pulse-boris"), 660);
  pulses.push(annaPulse, borisPulse);
  // Борис is the active account of the main window; Анна opens in an account window.
  const borisWindow = startWindow(stack.home, stack.devOrigin, xvfb.display, borisPulse);
  windows.push(borisWindow);
  const annaWindow = startWindow(stack.home, stack.devOrigin, xvfb.display, annaPulse, ["--account-window", annaId]);
  windows.push(annaWindow);
  const borisX = await placeWindow(xvfb.display, borisWindow.pid, 0);
  const annaX = await placeWindow(xvfb.display, annaWindow.pid, 1300);
  for (const account of [anna, boris]) await until(`${account.email} did not connect`, 30000, async () => ((await connections(account.email)) > 0 ? true : undefined));

  const joins = [await joinAir(xvfb.display, borisX, boris, button), await joinAir(xvfb.display, annaX, anna, button)];
  // WebKit has no RTCPeerConnection: the page goes on air over the direct transport.
  for (const j of joins) expect(j.experimental).toBe(true);

  // Each window's speakers carry the other's tone, well above its own (which is never played back).
  const hears = async (pulse: Pulse, other: number, own: number) => {
    let last = { other: 0, own: 0 };
    const ok = await until(`no ${other} Hz tone`, 30000, async () => {
      const samples = await pulse.record(1);
      last = { other: toneAmplitude(samples, other), own: toneAmplitude(samples, own) };
      return last.other > 0.01 && last.other > 10 * last.own ? true : undefined;
    }).catch(() => false);
    return { ok, ...last };
  };
  const annaHears = await hears(annaPulse, 660, 440);
  const borisHears = await hears(borisPulse, 440, 660);
  expect(annaHears, `Анна's speakers: ${JSON.stringify(annaHears)}`).toMatchObject({ ok: true });
  expect(borisHears, `Борис's speakers: ${JSON.stringify(borisHears)}`).toMatchObject({ ok: true });

  for (const w of windows.splice(0)) await w.stop();
}, 170000);
