// What the call tests share: microphones fed with generated tones (one chromium per person, since
// the fake capture file is a browser-wide switch), WebRTC kept on loopback, the account's voice
// preferences, and a listener on the page's own playback meters that tells which tone a peer's
// audio carries.

import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { launchBrowser, waitOnline } from "./harness";

const kRate = 48000;

// A mono 16-bit WAV at 48 kHz of `samples` (chromium loops the file).
export function writeWav(path: string, samples: Float32Array): void {
  const data = Buffer.alloc(samples.length * 2);
  for (let i = 0; i < samples.length; i++) data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, samples[i]!)) * 32767), i * 2);
  const header = Buffer.alloc(44);
  header.write("RIFF", 0, "ascii");
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8, "ascii");
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(kRate, 24);
  header.writeUInt32LE(kRate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36, "ascii");
  header.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([header, data]));
}

// A steady sine.
export function toneWav(path: string, frequency: number, seconds = 4, amplitude = 0.3): void {
  const samples = new Float32Array(kRate * seconds);
  for (let i = 0; i < samples.length; i++) samples[i] = amplitude * Math.sin((2 * Math.PI * frequency * i) / kRate);
  writeWav(path, samples);
}

// Keeps every WebRTC connection on loopback: only 127.0.0.1 candidates (which chromium gathers
// with --allow-loopback-in-peer-connection) are given to a connection, from trickle and from SDP.
const kLoopbackOnly = `(() => {
  const Original = window.RTCPeerConnection;
  if (!Original) return;
  const loopback = (line) => / 127\\.0\\.0\\.1 /.test(line);
  const strip = (sdp) => sdp.split("\\r\\n").filter((l) => !l.startsWith("a=candidate:") || loopback(l)).join("\\r\\n");
  class LoopbackPeerConnection extends Original {
    addIceCandidate(candidate, ...rest) {
      if (candidate && candidate.candidate && !loopback(candidate.candidate)) return Promise.resolve();
      return super.addIceCandidate(candidate, ...rest);
    }
    setRemoteDescription(description, ...rest) {
      if (description && description.sdp) description = { type: description.type, sdp: strip(description.sdp) };
      return super.setRemoteDescription(description, ...rest);
    }
  }
  window.RTCPeerConnection = LoopbackPeerConnection;
})();`;

export type Browser = Awaited<ReturnType<typeof launchBrowser>>;

// A chromium whose microphone plays `frequency` Hz.
export async function toneBrowser(dir: string, frequency: number): Promise<Browser> {
  const wav = join(dir, `tone-${frequency}.wav`);
  toneWav(wav, frequency);
  return wavBrowser(wav);
}

// A chromium whose microphone plays the WAV file `wav` over and over.
export async function wavBrowser(wav: string): Promise<Browser> {
  const browser = await launchBrowser([
    "--use-fake-device-for-media-stream",
    "--use-fake-ui-for-media-stream",
    `--use-file-for-fake-audio-capture=${wav}`,
    "--autoplay-policy=no-user-gesture-required",
    "--allow-loopback-in-peer-connection",
    "--disable-features=WebRtcHideLocalIpsWithMdns",
  ]);
  await browser.context.addInitScript({ content: kLoopbackOnly });
  return browser;
}

// Waits until the page shows `accountId` as its account. A client of the stack's user may start
// online with an account saved by an earlier test, so "online" alone does not mean the account
// just signed in.
export async function waitAccount(page: Page, accountId: string): Promise<void> {
  await page.waitForFunction(
    (id) => (window as unknown as { mervikPage: { state: { subject: { value: string } }; online?: unknown } }).mervikPage.state.subject.value === id,
    accountId,
    { timeout: 20000, polling: 50 },
  );
  await waitOnline(page);
}

// Stores the account's voice preferences (its "mervik.preferences." entry) over what it had. A
// pure tone is no speech, so the tests that listen for tones turn the noise gate off.
export async function setVoicePreferences(page: Page, prefs: Record<string, unknown>): Promise<void> {
  await page.evaluate((prefs) => {
    const p = (window as unknown as { mervikPage: { state: { subject: { value: string } }; storage: { get(k: string): unknown; set(k: string, v: unknown): void } } }).mervikPage;
    const key = "mervik.preferences." + p.state.subject.value;
    if (p.state.subject.value === "") throw new Error("no account yet");
    const kept = p.storage.get(key);
    p.storage.set(key, { ...(typeof kept === "object" && kept !== null ? kept : {}), ...prefs });
  }, prefs);
}

export interface PeerTone {
  voice: string;
  // Amplitude estimates at each asked frequency, and the RMS of the whole window.
  amplitudes: number[];
  rms: number;
}

// The newest 2,048 samples of every peer's playback meter (the analyser every received frame or
// WebRTC track passes on its way to the output), measured at `frequencies` with Goertzel over a
// Hann window.
export function peerTones(page: Page, frequencies: number[]): Promise<PeerTone[]> {
  return page.evaluate((frequencies) => {
    const p = (window as unknown as { mervikPage: { voice: { voice: { meters(): { key: string; samples: Float32Array }[] } } } }).mervikPage;
    const rate = 48000;
    return p.voice.voice
      .meters()
      .filter((m) => m.key !== "self")
      .map(({ key, samples }) => {
        const n = samples.length;
        let sum = 0;
        for (let i = 0; i < n; i++) sum += samples[i]! * samples[i]!;
        const amplitudes = frequencies.map((f) => {
          const w = (2 * Math.PI * f) / rate;
          const coeff = 2 * Math.cos(w);
          let s1 = 0;
          let s2 = 0;
          for (let i = 0; i < n; i++) {
            const hann = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
            const s0 = samples[i]! * hann + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
          }
          const power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
          // A Hann window halves a sine's amplitude at its own bin.
          return (2 * Math.sqrt(Math.max(0, power))) / (n * 0.5);
        });
        return { voice: key, amplitudes, rms: Math.sqrt(sum / n) };
      });
  }, frequencies);
}

// Waits (bounded) until the page has `peers` peers and each carries exactly one of `heard`
// (every tone of `heard` present once), clearly above the others of `frequencies`; returns the
// last measurement either way, for the assertion to show.
export async function waitHearing(page: Page, peers: number, heard: number[], frequencies: number[], timeoutMs = 20000): Promise<PeerTone[]> {
  const deadline = Date.now() + timeoutMs;
  let last: PeerTone[] = [];
  while (Date.now() < deadline) {
    last = await peerTones(page, frequencies);
    if (hearsEach(last, peers, heard, frequencies)) return last;
    await page.waitForTimeout(100);
  }
  return last;
}

// The tone one peer carries: its strongest asked frequency, when that is at least a tenth of the
// sent amplitude (0.3) and ten times every other asked one; else null.
export function dominantTone(peer: PeerTone, frequencies: number[]): number | null {
  let best = 0;
  for (let i = 1; i < frequencies.length; i++) if (peer.amplitudes[i]! > peer.amplitudes[best]!) best = i;
  const top = peer.amplitudes[best]!;
  if (top < 0.03) return null;
  if (peer.amplitudes.some((a, i) => i !== best && a * 10 > top)) return null;
  return frequencies[best]!;
}

export function hearsEach(tones: PeerTone[], peers: number, heard: number[], frequencies: number[]): boolean {
  if (tones.length !== peers) return false;
  const got = tones.map((t) => dominantTone(t, frequencies)).sort((a, b) => (a ?? 0) - (b ?? 0));
  return JSON.stringify(got) === JSON.stringify([...heard].sort((a, b) => a - b));
}
