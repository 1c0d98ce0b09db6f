// Files from the desktop window to a friend in chromium: Анна, in the WebKitGTK window under Xvfb,
// sends a picture (the attach button, "Изображение", WebKit's file chooser) and a PDF ("Файл",
// the backend's GTK open dialog), both answered through xdotool; Борис, in chromium, gets the
// cards, opens the picture in the viewer and saves the PDF, byte for byte.
//
// Анна is signed in and her chat with Борис opened once in chromium with the same folders, so the
// window comes up in that chat; the attach button is clicked where chromium draws it at the
// window's size (the page's area below the desktop's own window bar), the menu is used by keys.

import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { accountRows, control, createAccount, launchBrowser, openPage, openSwitcher, signInByEmail, startStack, type Stack } from "./harness";
import { waitAccount } from "./voice_probe";
import { installed, answerFileDialog, clickIn, dialogOf, pressKeys, placeWindow, startWindow, startXvfb, until, type Display, type Window } from "./desktop_support";

let stack: Stack;
let dir: string;
let xvfb: Display | null = null;
let window: Window | null = null;
let browser: Awaited<ReturnType<typeof launchBrowser>>;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "mervik-desktop-files-"));
  stack = await startStack();
  browser = await launchBrowser();
});

afterAll(async () => {
  await window?.stop();
  await xvfb?.stop();
  await browser?.close();
  await stack?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function sample(name: string): Promise<Buffer> {
  const res = await fetch(`${stack.devOrigin}/control/samples/${name}`, { signal: AbortSignal.timeout(10000) });
  if (!res.ok) throw new Error(`sample ${name}: ${res.status}`);
  return Buffer.from(await res.arrayBuffer());
}

type Point = { x: number; y: number };

async function centre(page: Page, selector: string, bar: number): Promise<Point> {
  const box = (await page.locator(selector).boundingBox())!;
  return { x: box.x + box.width / 2, y: bar + box.y + box.height / 2 };
}

const sentFiles = (page: Page) =>
  page.evaluate(() => {
    const messages = (window as unknown as { mervikPage: { conversation: { messages: { value: { attachment: { id: string; name: string; kind: string } | null }[] } } } }).mervikPage.conversation.messages.value;
    return messages.filter((m) => m.attachment !== null).map((m) => m.attachment!);
  });

it.skipIf(!installed("Xvfb", "xdotool"))("the desktop window sends a picture and a PDF that a friend in chromium opens and saves", async () => {
  const stamp = Date.now();
  const anna = await createAccount(stack.devOrigin, `deskfile-anna-${stamp}@mervik.local`, "Анна");
  const boris = await createAccount(stack.devOrigin, `deskfile-boris-${stamp}@mervik.local`, "Борис");
  await control(stack.devOrigin, "/control/friendships", { a: anna.email, b: boris.email });
  await control(stack.devOrigin, "/control/messages", { from: boris.email, to: anna.email, text: "Пришли файлы" });
  const png = await sample("picture.png");
  const pdf = await sample("document.pdf");
  const pngPath = join(dir, "sunset.png");
  const pdfPath = join(dir, "schedule.pdf");
  writeFileSync(pngPath, png);
  writeFileSync(pdfPath, pdf);

  // Борис, then Анна (the active account the window opens with), her chat with Борис open; where
  // the attach button and the two modes are drawn.
  let page = await openPage(browser.context, stack.launchUrl);
  await signInByEmail(page, boris);
  await signInByEmail(page, anna);
  await waitAccount(page, anna.id);
  await openSwitcher(page);
  const borisId = (await accountRows(page)).find((r) => r.name === "Борис")!.id;
  await page.keyboard.press("Escape");
  await page.click(`#direct-chats .direct-chat[title="Борис"]`);
  await page.waitForSelector("#attach-button:not([disabled])", { timeout: 15000 });
  // The window's page is its 1200 × 790 less the window bar drawn above it.
  const bar = await page.evaluate(() => parseFloat(getComputedStyle(document.querySelector(".app-root")!).getPropertyValue("--bar-height")));
  await page.setViewportSize({ width: 1200, height: 790 - bar });
  const attach = await centre(page, "#attach-button", bar);
  await page.close();
  expect(await stack.client.stop()).toBe(0);

  xvfb = await startXvfb();
  window = startWindow(stack.home, stack.devOrigin, xvfb.display, null);
  const main = await placeWindow(xvfb.display, window.pid, 0);
  await until("Анна's window did not connect", 30000, async () => {
    const u = await control<{ connections: number }>(stack.devOrigin, `/control/users?account=${encodeURIComponent(anna.email)}`);
    return u.connections > 0 ? true : undefined;
  });

  // Борис in chromium, on a client of his own, chosen from the saved accounts.
  const borisClient = await stack.startClient();
  page = await openPage(browser.context, borisClient.launchUrl);
  await page.click(`#saved-accounts li.account-row[data-id="${borisId}"] .account-choose`);
  await waitAccount(page, boris.id);
  await page.click(`#direct-chats .direct-chat[title="Анна"]`);
  await page.waitForSelector("#composer #draft");

  // One mode of the attach menu (its first entry has the focus; Tab moves down), then its file
  // dialog answered with `path`. The first click may land while the window still restores the
  // chat, so the menu is opened again (after Escape) until a dialog shows.
  const send = async (keys: string[], path: string) => {
    const dialog = await until("no file dialog opened", 40000, async () => {
      clickIn(xvfb!.display, main, attach.x, attach.y);
      pressKeys(xvfb!.display, [...keys, "Return"]);
      const opened = await dialogOf(xvfb!.display, window!.pid, main, 3000);
      if (!opened) pressKeys(xvfb!.display, ["Escape"]);
      return opened;
    });
    await answerFileDialog(xvfb!.display, window!.pid, dialog, path);
  };
  await send([], pngPath);
  await page.waitForFunction(() => document.querySelectorAll(".attachment-card").length >= 1, undefined, { timeout: 30000 });
  await send(["Tab", "Tab"], pdfPath);
  await expect
    .poll(async () => (await sentFiles(page)).map((f) => [f.name, f.kind]), { timeout: 30000, interval: 200 })
    .toEqual([
      ["sunset.jpg", "image"],
      ["schedule.pdf", "document"],
    ]);
  const [picture, file] = await sentFiles(page);

  // The picture opens in the viewer.
  await page.waitForSelector(`.attachment-card[data-attachment="${picture!.id}"] .attachment-image:not(.skeleton) img`, { timeout: 30000 });
  await page.click(`.attachment-card[data-attachment="${picture!.id}"] .attachment-image`);
  await page.waitForFunction(() => (document.querySelector<HTMLImageElement>("#image-viewer .image-viewer img")?.naturalWidth ?? 0) > 0, undefined, { timeout: 15000 });
  expect(await page.$eval("#image-viewer .image-viewer img", (img) => [(img as HTMLImageElement).naturalWidth, (img as HTMLImageElement).naturalHeight])).toEqual([640, 400]);
  await page.click("#image-viewer button.close");
  await page.waitForSelector("#image-viewer", { state: "detached" });

  // The PDF saved through the save dialog has Анна's bytes.
  const saved = join(dir, "saved.pdf");
  writeFileSync(join(stack.dialogs, "save"), saved);
  await page.waitForSelector(`.attachment-card[data-attachment="${file!.id}"] .attachment-save`, { timeout: 30000 });
  await page.click(`.attachment-card[data-attachment="${file!.id}"] .attachment-save`);
  await expect.poll(() => existsSync(saved), { timeout: 15000, interval: 100 }).toBe(true);
  expect(readFileSync(saved).equals(pdf)).toBe(true);
  await page.close();
  expect(await borisClient.stop()).toBe(0);
}, 170000);
