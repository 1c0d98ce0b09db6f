// Files between two friends against the real stack, both pages open: a picture chosen with the
// attach button, a video dropped onto the window and a PDF from the backend's picker, each with
// its upload bar; a large upload cancelled half-way (the service is held, so the upload cannot
// finish first); the friend gets the cards, opens the picture in the viewer, plays and seeks the
// video (ranges answered 206 by the local route), saves the PDF; with the service gone the local
// history still shows the cached picture.

import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { accountRows, control, createAccount, launchBrowser, openPage, openSwitcher, shot, signInByEmail, startStack, type Stack } from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let files: string;

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser();
  files = mkdtempSync(join(tmpdir(), "mervik-e2e-files-"));
});

afterAll(async () => {
  stack?.resumeService();
  await browser?.close();
  await stack?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

async function sample(name: string): Promise<Buffer> {
  const res = await fetch(`${stack.devOrigin}/control/samples/${name}`, { signal: AbortSignal.timeout(10000) });
  if (!res.ok) throw new Error(`sample ${name}: ${res.status}`);
  return Buffer.from(await res.arrayBuffer());
}

async function openDirect(page: Page, friend: string): Promise<void> {
  await page.bringToFront();
  await page.click(`#direct-chats .direct-chat[title="${friend}"]`);
  await page.waitForSelector("#composer #draft");
}

// Every upload bar the page draws, as "label | progress", in order (a bar may live for less than
// any poll would see).
async function watchUploadBars(page: Page): Promise<void> {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { uploadBars: string[] }).uploadBars = seen;
    const look = () => {
      for (const bar of document.querySelectorAll(".transfer-bar.attachment-upload")) {
        const text = `${bar.querySelector(".transfer-label")?.textContent ?? ""} | ${bar.querySelector(".transfer-progress")?.textContent ?? ""}`;
        if (seen[seen.length - 1] !== text) seen.push(text);
      }
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

const uploadBars = (page: Page) => page.evaluate(() => [...(window as unknown as { uploadBars: string[] }).uploadBars]);

// The attachment records of the open chat's history, oldest first.
const historyFiles = (page: Page) =>
  page.evaluate(() => {
    const messages = (window as unknown as { mervikPage: { conversation: { messages: { value: { attachment: { id: string; name: string; kind: string; size: number } | null }[] } } } }).mervikPage.conversation.messages.value;
    return messages.filter((m) => m.attachment !== null).map((m) => m.attachment!);
  });

async function waitForFiles(page: Page, names: string[], timeout = 30000): Promise<void> {
  try {
    await page.waitForFunction(
      (names) => {
        const messages = (window as unknown as { mervikPage: { conversation: { messages: { value: { attachment: { name: string } | null }[] } } } }).mervikPage.conversation.messages.value;
        const have = messages.filter((m) => m.attachment !== null).map((m) => m.attachment!.name);
        return names.every((n) => have.includes(n));
      },
      names,
      { timeout, polling: 100 },
    );
  } catch (err) {
    const notice = await page.textContent("#notice").catch(() => "");
    const failures = await page.$$eval(".attachment-failure", (els) => els.map((e) => e.textContent ?? ""));
    throw new Error(`waiting for ${names.join(", ")}: have ${JSON.stringify((await historyFiles(page)).map((f) => f.name))} (notice ${JSON.stringify(notice)}, failures ${JSON.stringify(failures)}): ${String(err)}`);
  }
}

// Drops `file` onto the window as a file manager would.
async function dropFile(page: Page, name: string, type: string, bytes: Buffer): Promise<void> {
  await page.evaluate(
    ({ name, type, base64 }) => {
      const raw = atob(base64);
      const data = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; i++) data[i] = raw.charCodeAt(i);
      const transfer = new DataTransfer();
      transfer.items.add(new File([data], name, { type }));
      const target = document.querySelector("#draft")!;
      for (const kind of ["dragenter", "dragover", "drop"]) {
        target.dispatchEvent(new DragEvent(kind, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }
    },
    { name, type, base64: bytes.toString("base64") },
  );
}

async function attachMode(page: Page, label: string): Promise<void> {
  await page.click("#attach-button");
  await page.waitForSelector("#attachment-modes");
  await page.click(`#attachment-modes .attachment-mode:has(.attachment-mode-label:text-is("${label}"))`);
}

function dialogQuestions(): { dialog: string; title: string; suggestedName: string }[] {
  const path = join(stack.dialogs, "asked");
  if (!existsSync(path)) return [];
  return readFileSync(path, "utf8")
    .split("\n")
    .filter((l) => l !== "")
    .map((l) => JSON.parse(l) as { dialog: string; title: string; suggestedName: string });
}

it("two friends exchange a picture, a video and a PDF, and the picture stays readable offline", async () => {
  const stamp = Date.now();
  const anna = await createAccount(stack.devOrigin, `flow-anna-${stamp}@mervik.local`, "Анна");
  const boris = await createAccount(stack.devOrigin, `flow-boris-${stamp}@mervik.local`, "Борис");
  await control(stack.devOrigin, "/control/friendships", { a: anna.email, b: boris.email });
  await control(stack.devOrigin, "/control/messages", { from: boris.email, to: anna.email, text: "Пришли файлы" });

  const png = await sample("picture.png");
  const mp4 = await sample("video.mp4");
  const pdf = await sample("document.pdf");
  const pngPath = join(files, "Закат.png");
  const pdfPath = join(files, "Расписание.pdf");
  const bigPath = join(files, "Архив.bin");
  writeFileSync(pngPath, png);
  writeFileSync(pdfPath, pdf);
  // Large enough that the held service cannot take it into its socket buffers.
  writeFileSync(bigPath, Buffer.alloc(64 * 1024 * 1024, "mervik "));

  // Борис's window signs in both (Борис stays active); Анна gets an account window.
  const borisPage = await openPage(browser.context, stack.launchUrl);
  await signInByEmail(borisPage, anna);
  await signInByEmail(borisPage, boris);
  await openSwitcher(borisPage);
  const annaId = (await accountRows(borisPage)).find((r) => r.name === "Анна")!.id;
  await borisPage.keyboard.press("Escape");
  const annaWindow = await stack.startClient(["--account-window", annaId]);
  const annaPage = await openPage(browser.context, annaWindow.launchUrl);
  await annaPage.waitForFunction(() => document.querySelector("#network-state")?.textContent === "В сети", undefined, { timeout: 20000 });

  await openDirect(annaPage, "Борис");
  await annaPage.waitForSelector("#attach-button:not([disabled])", { timeout: 15000 });
  await watchUploadBars(annaPage);

  // A picture through the attach button and the page's chooser: compressed, sent as JPEG.
  const chooser = annaPage.waitForEvent("filechooser");
  await attachMode(annaPage, "Изображение");
  await (await chooser).setFiles(pngPath);
  await waitForFiles(annaPage, ["Закат.jpg"]);

  // The video dropped onto the window: sent as it is, through the page's upload route.
  await dropFile(annaPage, "Нарезка.mp4", "video/mp4", mp4);
  await waitForFiles(annaPage, ["Закат.jpg", "Нарезка.mp4"]);

  // A video through "Видео": the chooser, then the quality dialog, sent as the original.
  const videoChooser = annaPage.waitForEvent("filechooser");
  await attachMode(annaPage, "Видео");
  await (await videoChooser).setFiles({ name: "Ролик.mp4", mimeType: "video/mp4", buffer: mp4 });
  await annaPage.waitForSelector('#video-quality .video-name:text-is("Ролик.mp4")');
  await annaPage.waitForSelector("#video-send:not([disabled])", { timeout: 20000 });
  await annaPage.check('#video-quality input[value="original"]');
  await annaPage.click("#video-send");
  await annaPage.waitForSelector("#video-quality", { state: "detached" });
  await waitForFiles(annaPage, ["Закат.jpg", "Нарезка.mp4", "Ролик.mp4"]);

  // The PDF through "Файл": the backend's picker, answered as the user would.
  writeFileSync(join(stack.dialogs, "open"), pdfPath);
  await attachMode(annaPage, "Файл");
  await waitForFiles(annaPage, ["Закат.jpg", "Нарезка.mp4", "Ролик.mp4", "Расписание.pdf"]);
  expect(dialogQuestions().map((q) => q.title)).toEqual(["Отправить как файл"]);

  const sent = await historyFiles(annaPage);
  expect(sent.map((f) => [f.name, f.kind])).toEqual([
    ["Закат.jpg", "image"],
    ["Нарезка.mp4", "document"],
    ["Ролик.mp4", "document"],
    ["Расписание.pdf", "document"],
  ]);
  expect(sent.map((f) => f.size).slice(1)).toEqual([mp4.length, mp4.length, pdf.length]);
  // Every upload showed its bar with the file's name and its progress.
  const bars = await uploadBars(annaPage);
  for (const name of ["Нарезка.mp4", "Ролик.mp4", "Расписание.pdf"]) {
    expect(bars.some((b) => b.startsWith(`Отправка · ${name} | `) && /\d+% · /.test(b)), `${name} in ${JSON.stringify(bars)}`).toBe(true);
  }
  expect(await annaPage.$$eval(".attachment-failure", (els) => els.length)).toBe(0);
  // The sender's own cards show the copies the uploads kept, however the echo and the upload's
  // answer were ordered.
  await annaPage.waitForSelector(`.attachment-card[data-attachment="${sent[0]!.id}"] .attachment-image:not(.skeleton) img`, { timeout: 15000 });
  await annaPage.waitForSelector(`.attachment-card[data-attachment="${sent[1]!.id}"] video.attachment-video`, { timeout: 15000 });
  await annaPage.waitForSelector(`.attachment-card[data-attachment="${sent[2]!.id}"] video.attachment-video`, { timeout: 15000 });
  await annaPage.waitForSelector(`.attachment-card[data-attachment="${sent[3]!.id}"] .attachment-save`, { timeout: 15000 });
  await shot(annaPage, "attachments-flow-sent.png");

  // A large file, cancelled while the held service lets it get nowhere.
  const usedBefore = (await control<{ used: number }>(stack.devOrigin, `/control/files?account=${encodeURIComponent(anna.email)}`)).used;
  writeFileSync(join(stack.dialogs, "open"), bigPath);
  stack.pauseService();
  let heldBar = "";
  try {
    await attachMode(annaPage, "Файл");
    await annaPage.waitForSelector('.transfer-bar.attachment-upload .transfer-label:text-is("Отправка · Архив.bin")', { timeout: 15000 });
    heldBar = (await annaPage.textContent(".transfer-bar.attachment-upload .transfer-progress")) ?? "";
    await shot(annaPage, "attachments-flow-upload-held.png");
    await annaPage.click(".transfer-bar.attachment-upload .transfer-cancel");
    await annaPage.waitForSelector(".transfer-bar.attachment-upload", { state: "detached", timeout: 15000 });
  } finally {
    stack.resumeService();
  }
  const percent = Number(/^(\d+)%/.exec(heldBar)?.[1] ?? "NaN");
  expect(percent, heldBar).toBeLessThan(100);
  expect(heldBar).toMatch(/ \/ 64 МБ$/);
  // Cancelled quietly: no failure row, nothing sent, nothing kept in the buffer.
  expect(await annaPage.$$eval(".attachment-failure", (els) => els.length)).toBe(0);
  await annaPage.waitForSelector("#attach-button:not([disabled])", { timeout: 15000 });
  expect((await historyFiles(annaPage)).map((f) => f.name)).toEqual(["Закат.jpg", "Нарезка.mp4", "Ролик.mp4", "Расписание.pdf"]);
  expect((await control<{ used: number }>(stack.devOrigin, `/control/files?account=${encodeURIComponent(anna.email)}`)).used).toBe(usedBefore);

  // Борис gets the four cards; small files come down by themselves.
  const preview: { url: string; status: number; range: string }[] = [];
  borisPage.on("response", (response) => {
    const url = response.url();
    if (url.includes("/attachment-preview/")) preview.push({ url, status: response.status(), range: response.request().headers()["range"] ?? "" });
  });
  await openDirect(borisPage, "Анна");
  await waitForFiles(borisPage, ["Закат.jpg", "Нарезка.mp4", "Ролик.mp4", "Расписание.pdf"]);
  const received = await historyFiles(borisPage);
  const named = (name: string) => received.find((f) => f.name === name)!;
  const [picture, video, pdfFile] = [named("Закат.jpg"), named("Нарезка.mp4"), named("Расписание.pdf")];
  await borisPage.waitForSelector(`.attachment-card[data-attachment="${picture.id}"] .attachment-image:not(.skeleton) img`, { timeout: 30000 });
  await borisPage.waitForSelector(`.attachment-card[data-attachment="${video.id}"] video.attachment-video`, { timeout: 30000 });
  await borisPage.waitForSelector(`.attachment-card[data-attachment="${pdfFile.id}"] .attachment-save`, { timeout: 30000 });
  expect(await borisPage.textContent(`.attachment-card[data-attachment="${pdfFile.id}"] .attachment-title`)).toBe("Расписание.pdf");
  await shot(borisPage, "attachments-flow-received.png");

  // The picture in the viewer, at its own size.
  await borisPage.click(`.attachment-card[data-attachment="${picture.id}"] .attachment-image`);
  await borisPage.waitForSelector("#image-viewer .image-viewer img");
  await borisPage.waitForFunction(() => (document.querySelector<HTMLImageElement>("#image-viewer .image-viewer img")?.naturalWidth ?? 0) > 0);
  expect(await borisPage.$eval("#image-viewer .image-viewer img", (img) => [(img as HTMLImageElement).naturalWidth, (img as HTMLImageElement).naturalHeight])).toEqual([640, 400]);
  await shot(borisPage, "attachments-flow-viewer.png");
  await borisPage.keyboard.press("Escape");
  await borisPage.waitForSelector("#image-viewer", { state: "detached" });

  // The video plays, then seeks near its end; the media stack reads it in ranges.
  const played = await borisPage.evaluate(async (id) => {
    const v = document.querySelector<HTMLVideoElement>(`.attachment-card[data-attachment="${id}"] video.attachment-video`)!;
    const until = (event: string) =>
      new Promise<string>((resolve) => {
        const timer = setTimeout(() => resolve(`no ${event}`), 20000);
        v.addEventListener(event, () => (clearTimeout(timer), resolve(event)), { once: true });
        v.addEventListener("error", () => (clearTimeout(timer), resolve(`error ${v.error?.code}`)), { once: true });
      });
    v.muted = true;
    const playing = until("playing");
    await v.play().catch((e: unknown) => String(e));
    const first = await playing;
    v.pause();
    const seeked = until("seeked");
    v.currentTime = 3.5;
    return { first, seek: await seeked, at: v.currentTime, duration: v.duration };
  }, video.id);
  expect(played).toEqual({ first: "playing", seek: "seeked", at: 3.5, duration: 4 });
  const videoAnswers = preview.filter((p) => p.url.includes(`/attachment-preview/${video.id}?`));
  expect(videoAnswers.some((p) => p.status === 206 && p.range.startsWith("bytes=")), JSON.stringify(videoAnswers)).toBe(true);

  // "Сохранить как…": the save dialog, answered with a path, gets the PDF's bytes.
  const savedPath = join(files, "сохранено.pdf");
  writeFileSync(join(stack.dialogs, "save"), savedPath);
  await borisPage.click(`.attachment-card[data-attachment="${pdfFile.id}"] .attachment-save`);
  await expect.poll(() => existsSync(savedPath), { timeout: 15000, interval: 100 }).toBe(true);
  expect(readFileSync(savedPath).equals(pdf)).toBe(true);
  expect(dialogQuestions().at(-1)).toEqual({ dialog: "save", title: "Сохранить вложение", suggestedName: "Расписание.pdf" });

  // Without the service, the local history still shows the picture from the local copy.
  await stack.stopService();
  await borisPage.waitForFunction(() => document.querySelector("#network-state")?.textContent === "Локальная история", undefined, { timeout: 20000 });
  await openDirect(borisPage, "Анна");
  await waitForFiles(borisPage, ["Закат.jpg"]);
  // The preview is asked for again under the local history's session, and drawn from it.
  const offlineSession = await borisPage.evaluate(() => (window as unknown as { mervikPage: { attachments: { connection: { value: string } } } }).mervikPage.attachments.connection.value);
  expect(offlineSession).not.toBe("");
  await borisPage.waitForFunction(
    ({ id, session }) => {
      const img = document.querySelector<HTMLImageElement>(`.attachment-card[data-attachment="${id}"] .attachment-image:not(.skeleton) img`);
      return img !== null && img.src.endsWith(`?session=${encodeURIComponent(session)}`) && img.complete && img.naturalWidth === 640;
    },
    { id: picture.id, session: offlineSession },
    { timeout: 20000 },
  );
  expect(preview.some((p) => p.url.endsWith(`/attachment-preview/${picture.id}?session=${encodeURIComponent(offlineSession)}`) && p.status === 200)).toBe(true);
  await shot(borisPage, "attachments-flow-offline.png");
}, 150000);
