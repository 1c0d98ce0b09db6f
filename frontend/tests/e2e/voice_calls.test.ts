// Calls and air between people, each in a chromium of their own whose fake microphone plays a
// tone of its own: what one page plays for a peer (its playback meter) must carry that peer's
// tone and no other, over WebRTC and over the direct transport; muting silences it, and hanging
// up leaves both pages and the service without the call.

import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, noticeText, openPage, shot, signInByEmail, startStack, type Client, type ServiceAccount, type Stack } from "./harness";
import { dominantTone, setVoicePreferences, waitAccount, toneBrowser, waitHearing, type Browser } from "./voice_probe";

const kTones = [440, 660, 880];

let stack: Stack;
let dir: string;
const browsers: Browser[] = [];

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "mervik-calls-"));
  stack = await startStack();
  for (const tone of kTones) browsers.push(await toneBrowser(dir, tone));
});

afterAll(async () => {
  for (const b of browsers) await b.close();
  await stack?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

interface Person {
  account: ServiceAccount;
  page: Page;
  tone: number;
  client: Client;
}

// Person `i` (tone kTones[i]) signed in in a fresh client process and the chromium of their own.
async function person(i: number, account: ServiceAccount, prefs: Record<string, unknown>): Promise<Person> {
  const browser = browsers[i]!;
  const client = await stack.startClient();
  await browser.context.grantPermissions(["microphone"], { origin: client.origin });
  const page = await openPage(browser.context, client.launchUrl);
  await signInByEmail(page, account);
  await waitAccount(page, account.id);
  await setVoicePreferences(page, { noise: false, ...prefs });
  return { account, page, tone: kTones[i]!, client };
}

interface PageVoice {
  call: unknown;
  room: string;
  peers: number;
  transport: string | null;
}

function voiceState(page: Page): Promise<PageVoice> {
  return page.evaluate(() => {
    const p = (window as unknown as {
      mervikPage: { state: { call: { value: unknown } }; voice: { voice: { room: { value: string }; peers: { value: ReadonlyMap<string, unknown> }; transport: { value: string | null } } } };
    }).mervikPage;
    return { call: p.state.call.value, room: p.voice.voice.room.value, peers: p.voice.voice.peers.value.size, transport: p.voice.voice.transport.value };
  });
}

// The page's session is on air (the call is joined as soon as the service lists it).
function waitOnAir(page: Page): Promise<unknown> {
  return page.waitForFunction(
    () => (window as unknown as { mervikPage: { voice: { voice: { onAir: { value: boolean } } } } }).mervikPage.voice.voice.onAir.value,
    undefined,
    { timeout: 15000, polling: 100 },
  );
}

async function expectHears(listener: Person, speakers: Person[]): Promise<void> {
  const heard = speakers.map((s) => s.tone);
  const tones = await waitHearing(listener.page, speakers.length, heard, kTones);
  const links = await listener.page.evaluate(() =>
    [...(window as unknown as { mervikPage: { voice: { voice: { peers: { value: ReadonlyMap<string, { link: string; route: string | null }> } } } } }).mervikPage.voice.voice.peers.value].map(([v, p]) => `${v}: ${p.link} ${p.route ?? ""}`),
  );
  expect(
    tones.map((t) => dominantTone(t, kTones)).sort((a, b) => (a ?? 0) - (b ?? 0)),
    `${listener.account.email} hears ${JSON.stringify(tones)}; links ${JSON.stringify(links)}; notice ${await noticeText(listener.page)}`,
  ).toEqual([...heard].sort((a, b) => a - b));
}

async function closeAll(people: Person[]): Promise<void> {
  for (const p of people) {
    await p.page.close();
    expect(await p.client.stop()).toBe(0);
  }
}

const cases = [
  { name: "WebRTC", prefs: { experimentalVoice: false }, transport: "webrtc" },
  { name: "the direct transport", prefs: { experimentalVoice: true }, transport: "direct" },
];

it.each(cases)("two friends call each other over $name and hear each other's tone", async ({ prefs, transport }) => {
  const stamp = `${transport}-${Date.now()}`;
  const anna = await createAccount(stack.devOrigin, `call-anna-${stamp}@mervik.local`, "Анна");
  const boris = await createAccount(stack.devOrigin, `call-boris-${stamp}@mervik.local`, "Борис");
  await control(stack.devOrigin, "/control/friendships", { a: anna.email, b: boris.email });
  const a = await person(0, anna, prefs);
  const b = await person(1, boris, prefs);

  await a.page.click("#home-button");
  await a.page.click(`#home .friend-row:has(.friend-name:text-is("Борис")) button:text-is("Позвонить")`, { timeout: 15000 });
  await b.page.waitForSelector("#incoming .incoming-card >> text=Анна", { timeout: 15000 });
  await b.page.click("#incoming button:text-is('Принять')");
  for (const p of [a, b]) await waitOnAir(p.page);
  // The call's card is in the call, opened from the channel list.
  for (const p of [a, b]) {
    await p.page.click("#current-call");
    await p.page.waitForSelector("#voice-card[data-on-air] .voice-title >> text=Вы в эфире", { timeout: 10000 });
  }
  for (const p of [a, b]) expect((await voiceState(p.page)).transport, await noticeText(p.page)).toBe(transport);

  await expectHears(a, [b]);
  await expectHears(b, [a]);
  await shot(a.page, `call-${transport}-anna.png`);

  // Анна mutes: Борис's playback of her goes silent while she still hears him.
  await a.page.click("#voice-mute");
  await a.page.waitForSelector("#voice-card .voice-title >> text=Микрофон выключен");
  await b.page.waitForFunction(
    () => {
      const p = (window as unknown as { mervikPage: { voice: { voice: { meters(): { key: string; samples: Float32Array }[] } } } }).mervikPage;
      const peers = p.voice.voice.meters().filter((m) => m.key !== "self");
      return peers.length === 1 && peers[0]!.samples.every((s) => Math.abs(s) < 1e-3);
    },
    undefined,
    { timeout: 10000, polling: 100 },
  );
  await expectHears(a, [b]);
  await a.page.click("#voice-mute");
  await expectHears(b, [a]);

  await a.page.click("#voice-action >> text=Завершить звонок");
  for (const p of [a, b]) {
    await p.page.waitForFunction(
      () => {
        const m = (window as unknown as { mervikPage: { state: { call: { value: unknown } }; voice: { voice: { room: { value: string }; peers: { value: ReadonlyMap<string, unknown> } } } } }).mervikPage;
        return m.state.call.value === null && m.voice.voice.room.value === "" && m.voice.voice.peers.value.size === 0;
      },
      undefined,
      { timeout: 10000, polling: 100 },
    );
    expect(await p.page.$("#voice-card[data-on-air]")).toBeNull();
    expect(await p.page.$("#incoming")).toBeNull();
  }
  await closeAll([a, b]);
}, 120000);

it.each(cases)("three people in a room's air over $name each hear both others", async ({ prefs, transport }) => {
  const stamp = `${transport}-${Date.now()}`;
  const names = ["Анна", "Борис", "Вера"];
  const accounts = await Promise.all(names.map((n, i) => createAccount(stack.devOrigin, `room-${i}-${stamp}@mervik.local`, n)));
  const owner = accounts[0]!;
  for (const other of accounts.slice(1)) await control(stack.devOrigin, "/control/friendships", { a: owner.email, b: other.email });
  const users = await Promise.all(accounts.map((a) => control<{ memberId: string }>(stack.devOrigin, `/control/users?account=${encodeURIComponent(a.email)}`)));
  const room = `Эфир ${transport}`;
  // The owner's channel with both friends in it.
  await control(stack.devOrigin, "/control/commands", {
    account: owner.email,
    command: { type: "create", name: room, targets: users.slice(1).map((u) => u.memberId), browse: false },
  });
  const people: Person[] = [];
  for (let i = 0; i < 3; i++) people.push(await person(i, accounts[i]!, prefs));
  for (const p of people) {
    await p.page.click(`#rooms .channel-name >> text=${room}`, { timeout: 15000 });
    await p.page.click("#voice-action >> text=Войти в эфир");
    await p.page.waitForSelector("#voice-card[data-on-air] .voice-title >> text=Вы в эфире", { timeout: 15000 });
    expect((await voiceState(p.page)).transport, await noticeText(p.page)).toBe(transport);
  }
  for (const p of people) await expectHears(p, people.filter((o) => o !== p));
  await shot(people[2]!.page, `room-${transport}-vera.png`);
  for (const p of people) {
    await p.page.click("#voice-action");
    await p.page.waitForSelector("#voice-action >> text=Войти в эфир");
  }
  await closeAll(people);
}, 150000);
