// Three people on a channel's air, over WebRTC and over the direct transport, each in a chromium
// of their own: Анна's microphone plays a 40 ms burst of 1 kHz every 500 ms, Борис and Вера
// steady tones. Measured per transport:
// - mouth to ear: when a burst starts in Анна's own microphone meter (the graph's analyser the
//   outgoing stream leaves from) to when it starts in Борис's playback meter for her (the
//   analyser every received frame or WebRTC track is played through), both on the machine's one
//   clock (performance.timeOrigin + now), the onset placed inside the analyser's 2,048 samples;
// - CPU per person: the client process (backend, transport) and the person's chromium (page,
//   audio worklets, WebRTC) over the steady part of the call, as a share of one core;
// - glitches: direct frames dropped on capture or playback, and for WebRTC the receivers'
//   concealment events (samples the decoder had to invent).

import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, it } from "vitest";
import { control, createAccount, openPage, signInByEmail, startStack, type Client, type Stack } from "../tests/e2e/harness";
import { setVoicePreferences, toneWav, waitAccount, wavBrowser, writeWav, type Browser } from "../tests/e2e/voice_probe";
import { machine, measure, report } from "./support";

const kSeconds = Number(process.env.MERVIK_BENCH_SECONDS ?? 60);
const kBurstEveryMs = 500;
const kBurstMs = 40;
const kRate = 48000;

let stack: Stack;
let dir: string;
const browsers: Browser[] = [];

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "mervik-voice-bench-"));
  stack = await startStack();
  const bursts = new Float32Array((kRate * 4 * kBurstEveryMs) / 1000);
  for (let start = 0; start < bursts.length; start += (kRate * kBurstEveryMs) / 1000) {
    for (let i = 0; i < (kRate * kBurstMs) / 1000; i++) bursts[start + i] = 0.5 * Math.sin((2 * Math.PI * 1000 * i) / kRate);
  }
  writeWav(join(dir, "bursts.wav"), bursts);
  toneWav(join(dir, "660.wav"), 660);
  toneWav(join(dir, "880.wav"), 880);
  for (const wav of ["bursts.wav", "660.wav", "880.wav"]) browsers.push(await wavBrowser(join(dir, wav)));
  // Kept from the first page on, for the receivers' statistics.
  for (const b of browsers) {
    await b.context.addInitScript({
      content: `(() => { const P = window.RTCPeerConnection; if (!P) return; window.__connections = []; window.RTCPeerConnection = class extends P { constructor(...a) { super(...a); window.__connections.push(this); } }; })();`,
    });
  }
});

afterAll(async () => {
  for (const b of browsers) await b.close();
  await stack?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// CPU seconds (user + system) of a process and all its descendants.
function cpuSeconds(root: number): number {
  const tick = 100; // USER_HZ on Linux
  const parents = new Map<number, number>();
  const own = new Map<number, number>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(name), Number(fields[1]));
      own.set(Number(name), (Number(fields[11]) + Number(fields[12])) / tick);
    } catch {
      // the process ended meanwhile
    }
  }
  let total = 0;
  for (const [pid, seconds] of own) {
    for (let p: number | undefined = pid; p !== undefined && p > 1; p = parents.get(p)) {
      if (p === root) {
        total += seconds;
        break;
      }
    }
  }
  return total;
}

// The processes started by this test process whose command line contains `marker`.
function childrenWith(marker: string): number[] {
  const out: number[] = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid !== process.pid) continue;
      if (readFileSync(`/proc/${name}/cmdline`, "utf8").includes(marker)) out.push(Number(name));
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

// Runs in the page: every 5 ms, where a burst begins in the meter `key` ("self" or a peer's
// voice id), on the shared clock; one entry per burst.
function watchOnsets(page: Page, key: string): Promise<void> {
  return page.evaluate((key) => {
    const w = window as unknown as { __onsets: number[]; mervikPage: { voice: { voice: { meters(): { key: string; samples: Float32Array }[] } } } };
    w.__onsets = [];
    const quiet = 256;
    setInterval(() => {
      const now = performance.timeOrigin + performance.now();
      const meter = w.mervikPage.voice.voice.meters().find((m) => m.key === key);
      if (!meter) return;
      const s = meter.samples;
      for (let i = quiet; i < s.length; i++) {
        if (Math.abs(s[i]!) < 0.1) continue;
        let silent = true;
        // Quiet before the onset, leaving the rise of the burst's first cycle (and what the
        // resampling smeared in front of it) out.
        // (Opus spreads a little of the onset ahead of it.)
        for (let j = i - quiet; j < i - 48 && silent; j++) silent = Math.abs(s[j]!) < 0.05;
        if (!silent) break;
        const at = now - ((s.length - i) / 48000) * 1000;
        const last = w.__onsets.at(-1);
        if (last === undefined || at - last > 250) w.__onsets.push(at);
        break;
      }
    }, 5);
  }, key);
}

const onsets = (page: Page) => page.evaluate(() => (window as unknown as { __onsets: number[] }).__onsets);

interface Glitches {
  captureDropped: number;
  playbackDropped: number;
  received: number;
  concealmentEvents: number;
  concealedShare: number;
}

function glitches(page: Page): Promise<Glitches> {
  return page.evaluate(async () => {
    const w = window as unknown as {
      __connections?: RTCPeerConnection[];
      mervikPage: { voice: { voice: { counters: { captureDropped: number; playbackDropped: number; received: number } } } };
    };
    const c = w.mervikPage.voice.voice.counters;
    let concealmentEvents = 0;
    let concealed = 0;
    let total = 0;
    for (const pc of w.__connections ?? []) {
      if (pc.connectionState === "closed") continue;
      const stats = await pc.getStats();
      stats.forEach((s: Record<string, unknown>) => {
        if (s.type !== "inbound-rtp" || s.kind !== "audio") return;
        concealmentEvents += Number(s.concealmentEvents ?? 0);
        concealed += Number(s.concealedSamples ?? 0);
        total += Number(s.totalSamplesReceived ?? 0);
      });
    }
    return { captureDropped: c.captureDropped, playbackDropped: c.playbackDropped, received: c.received, concealmentEvents, concealedShare: total > 0 ? concealed / total : 0 };
  });
}

const transports = [
  { name: "WebRTC", prefs: { experimentalVoice: false } },
  { name: "direct", prefs: { experimentalVoice: true } },
];

it.each(transports)("a three-party call over $name", async ({ name, prefs }) => {
  const stamp = `${name}-${Date.now()}`;
  const accounts = await Promise.all(["Анна", "Борис", "Вера"].map((n, i) => createAccount(stack.devOrigin, `bench-${i}-${stamp}@mervik.local`, n)));
  for (const other of accounts.slice(1)) await control(stack.devOrigin, "/control/friendships", { a: accounts[0]!.email, b: other.email });
  const users = await Promise.all(accounts.map((a) => control<{ memberId: string }>(stack.devOrigin, `/control/users?account=${encodeURIComponent(a.email)}`)));
  const room = `Замер ${name}`;
  await control(stack.devOrigin, "/control/commands", { account: accounts[0]!.email, command: { type: "create", name: room, targets: users.slice(1).map((u) => u.memberId), browse: false } });

  const clients: Client[] = [];
  const pages: Page[] = [];
  const clientPids: number[] = [];
  for (let i = 0; i < 3; i++) {
    const before = new Set(childrenWith("--serve-only"));
    const client = await stack.startClient();
    clients.push(client);
    clientPids.push(childrenWith("--serve-only").find((p) => !before.has(p))!);
    await browsers[i]!.context.grantPermissions(["microphone"], { origin: client.origin });
    const page = await openPage(browsers[i]!.context, client.launchUrl);
    await signInByEmail(page, accounts[i]!);
    await waitAccount(page, accounts[i]!.id);
    await setVoicePreferences(page, { noise: false, ...prefs });
    await page.click(`#rooms .channel-name >> text=${room}`, { timeout: 15000 });
    await page.click("#voice-action >> text=Войти в эфир");
    await page.waitForSelector("#voice-card[data-on-air] .voice-title >> text=Вы в эфире", { timeout: 15000 });
    pages.push(page);
  }
  // Every page hears both others before the clock starts.
  for (const page of pages) {
    await page.waitForFunction(() => {
      const m = (window as unknown as { mervikPage: { voice: { voice: { meters(): { key: string; samples: Float32Array }[] } } } }).mervikPage.voice.voice.meters();
      return m.filter((x) => x.key !== "self" && x.samples.some((s) => Math.abs(s) > 0.05)).length === 2;
    }, undefined, { timeout: 20000, polling: 100 });
  }
  const annaVoice = await pages[0]!.evaluate(() => (window as unknown as { mervikPage: { voice: { voice: { own: { value: string } } } } }).mervikPage.voice.voice.own.value);
  await watchOnsets(pages[0]!, "self");
  await watchOnsets(pages[1]!, annaVoice);
  const glitchesBefore = await Promise.all(pages.map(glitches));
  const browserPids = ["bursts.wav", "660.wav", "880.wav"].map((wav) => childrenWith(`--use-file-for-fake-audio-capture=${join(dir, wav)}`)[0]!);
  const cpuBefore = [...clientPids, ...browserPids].map(cpuSeconds);
  const started = Date.now();
  await pages[0]!.waitForTimeout(kSeconds * 1000);
  const wall = (Date.now() - started) / 1000;
  const cpuAfter = [...clientPids, ...browserPids].map(cpuSeconds);
  const glitchesAfter = await Promise.all(pages.map(glitches));

  const sent = await onsets(pages[0]!);
  const heard = await onsets(pages[1]!);
  const latencies: number[] = [];
  for (const s of sent) {
    const r = heard.find((h) => h > s && h - s < 400);
    if (r !== undefined) latencies.push(r - s);
  }
  report(`voice_call_${name}`, [measure(`mouth to ear (${sent.length} bursts sent, ${latencies.length} heard)`, latencies, name === "direct" ? 60 : undefined)]);
  const share = (i: number) => (((cpuAfter[i]! - cpuBefore[i]!) / wall) * 100).toFixed(1);
  const lines = [`voice_call_${name} CPU over ${wall.toFixed(0)} s, % of one core — ${machine()}`];
  for (let i = 0; i < 3; i++) {
    const g = glitchesAfter[i]!;
    const b = glitchesBefore[i]!;
    lines.push(
      `  ${["Анна", "Борис", "Вера"][i]}: client ${share(i)} %, chromium ${share(3 + i)} %; ` +
        (name === "direct"
          ? `frames received ${g.received - b.received}, capture dropped ${g.captureDropped - b.captureDropped}, playback dropped ${g.playbackDropped - b.playbackDropped}`
          : `concealment events ${g.concealmentEvents - b.concealmentEvents}, concealed share ${(g.concealedShare * 100).toFixed(2)} %`),
    );
  }
  console.log(lines.join("\n"));
  for (const p of pages) await p.close();
  for (const c of clients) await c.stop();
}, 240000 + kSeconds * 2000);
