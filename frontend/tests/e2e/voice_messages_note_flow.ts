// The video note round trip both note tests run: Анна records a note in the round dialog and
// sends it; it shows as a pending round entry, arrives as an MP4 under the note's name, and
// Борис's window plays it round, muted at first, then with sound, then paused.

import type { Page } from "playwright-core";
import { expect } from "vitest";
import { accountRows, control, createAccount, type launchBrowser, openPage, openSwitcher, shot, signInByEmail, type Stack } from "./harness";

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

async function openDirect(page: Page, friend: string): Promise<void> {
  await page.bringToFront();
  await page.click(`#direct-chats .direct-chat[title="${friend}"]`);
  await page.waitForSelector("#composer #draft");
}

// Every state the pending entries show, in order (an entry may live shorter than a poll).
async function watchPendingStates(page: Page): Promise<void> {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { noteStates: string[] }).noteStates = seen;
    const look = () => {
      for (const entry of document.querySelectorAll(".note-pending")) {
        const state = (entry as HTMLElement).dataset.state ?? "";
        if (seen[seen.length - 1] !== state) seen.push(state);
      }
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

// `converted`: the take is WebM and must pass through "Подготовка видео…".
export async function noteRoundTrip(stack: Stack, browser: Awaited<ReturnType<typeof launchBrowser>>, prefix: string, converted: boolean): Promise<void> {
  const stamp = Date.now();
  const anna = await createAccount(stack.devOrigin, `${prefix}-anna-${stamp}@mervik.local`, "Анна");
  const boris = await createAccount(stack.devOrigin, `${prefix}-boris-${stamp}@mervik.local`, "Борис");
  await control(stack.devOrigin, "/control/friendships", { a: anna.email, b: boris.email });
  await control(stack.devOrigin, "/control/messages", { from: boris.email, to: anna.email, text: "Покажись" });

  const borisPage = await openPage(browser.context, stack.launchUrl);
  await signInByEmail(borisPage, anna);
  await signInByEmail(borisPage, boris);
  await openSwitcher(borisPage);
  const annaId = (await accountRows(borisPage)).find((r) => r.name === "Анна")!.id;
  await borisPage.keyboard.press("Escape");
  const annaWindow = await stack.startClient(["--account-window", annaId]);
  const annaPage = await openPage(browser.context, annaWindow.launchUrl);
  await annaPage.waitForFunction(() => document.querySelector("#network-state")?.textContent === "В сети", undefined, { timeout: 20000 });
  await browser.context.grantPermissions(["microphone", "camera"], { origin: annaWindow.origin });
  await openDirect(annaPage, "Борис");
  await annaPage.waitForSelector("#attach-button:not([disabled])", { timeout: 15000 });

  await annaPage.click("#attach-button");
  await annaPage.click('#attachment-modes #attach-note:has-text("Записать кружочек")');
  await annaPage.waitForSelector("#video-note-recorder #note-start", { timeout: 15000 });
  expect(await annaPage.textContent("#video-note-recorder .note-timer")).toBe("0:00 / 1:00");
  await annaPage.click("#note-start");
  await annaPage.waitForFunction(() => (document.querySelector("#video-note-recorder .note-timer")?.textContent ?? "").startsWith("0:02"), undefined, { timeout: 15000, polling: 50 });
  await shot(annaPage, `${prefix}-recording.png`);
  await annaPage.click("#note-finish");
  await annaPage.waitForSelector("#video-note-recorder #note-send", { timeout: 15000 });
  await annaPage.waitForSelector("#video-note-recorder mervik-video-note video");
  await watchPendingStates(annaPage);
  await annaPage.click("#note-send");
  await annaPage.waitForSelector("#video-note-recorder", { state: "detached" });
  await annaPage.waitForSelector("#history .note-pending").catch(() => undefined);
  await shot(annaPage, `${prefix}-pending.png`);

  try {
    await annaPage.waitForFunction(
      () => {
        const messages = (window as unknown as { mervikPage: { conversation: { messages: { value: { attachment: { name: string } | null }[] } } } }).mervikPage.conversation.messages.value;
        return messages.some((m) => m.attachment?.name === "Кружочек.mervik.mp4");
      },
      undefined,
      { timeout: 30000, polling: 100 },
    );
  } catch (err) {
    const pending = await annaPage.$$eval(".note-pending", (els) => els.map((e) => e.textContent ?? ""));
    const notice = await annaPage.textContent("#notice").catch(() => "");
    throw new Error(`no note in the history (pending ${JSON.stringify(pending)}, notice ${JSON.stringify(notice)}): ${String(err)}`);
  }
  const [note] = (await historyFiles(annaPage)).filter((f) => f.name === "Кружочек.mervik.mp4");
  expect(note!.kind).toBe("document");
  // The pending entry gives way to the message.
  await annaPage.waitForSelector(".note-pending", { state: "detached", timeout: 15000 });
  const pendingStates = await annaPage.evaluate(() => [...(window as unknown as { noteStates: string[] }).noteStates]);
  expect(pendingStates.includes("converting"), JSON.stringify(pendingStates)).toBe(converted);
  expect(pendingStates).toContain("uploading");

  await openDirect(borisPage, "Анна");
  const card = `.attachment-card[data-attachment="${note!.id}"]`;
  await borisPage.waitForSelector(`${card} mervik-video-note video`, { timeout: 30000 });
  expect(await borisPage.textContent(`${card} .attachment-title`)).toBe("Кружочек");
  // It starts muted on its own once seen; the button then turns the sound on.
  await borisPage.waitForSelector(`${card} mervik-video-note[data-state="muted"]`, { timeout: 15000 });
  expect(await borisPage.getAttribute(`${card} .note-button`, "title")).toBe("Включить звук");
  const head = await borisPage.$eval(`${card} mervik-video-note video`, async (video) => {
    const bytes = new Uint8Array(await (await fetch((video as HTMLVideoElement).src)).arrayBuffer());
    return { size: bytes.length, box: String.fromCharCode(...bytes.slice(4, 8)) };
  });
  expect(head).toEqual({ size: note!.size, box: "ftyp" });
  await borisPage.click(`${card} .note-button`);
  await borisPage.waitForSelector(`${card} mervik-video-note[data-state="sound"]`);
  expect(await borisPage.getAttribute(`${card} .note-button`, "title")).toBe("Пауза");
  // The picture decodes and the playback moves.
  await borisPage.waitForFunction(
    (sel) => {
      const v = document.querySelector(`${sel} mervik-video-note video`) as HTMLVideoElement;
      return v.videoWidth > 0 && v.readyState >= 2 && v.currentTime > 0.2;
    },
    card,
    { timeout: 10000, polling: 50 },
  ).catch(async (err: unknown) => {
    const facts = await borisPage.$eval(`${card} mervik-video-note video`, (v) => {
      const video = v as HTMLVideoElement;
      return { w: video.videoWidth, ready: video.readyState, t: video.currentTime, paused: video.paused, error: video.error?.message ?? null, src: video.currentSrc };
    });
    throw new Error(`the note does not play: ${JSON.stringify(facts)}: ${String(err)}`);
  });
  await borisPage.click(`${card} .note-button`);
  await borisPage.waitForSelector(`${card} mervik-video-note[data-state="paused"]`);
  await shot(borisPage, `${prefix}-received.png`);
}
