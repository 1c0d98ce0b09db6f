// Sending a file from the page against the real stack: the composer's attach button and its
// dialog, then a photo pasted into the draft, compressed in the browser and sent through the
// backend, arriving in the history as an own attachment message.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, openPage, shot, signInByEmail, startStack, type Stack } from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

// Pastes an opaque 4000 × 3000 picture into the draft, as a screenshot tool's clipboard gives it.
async function pastePhoto(page: Page): Promise<void> {
  await page.evaluate(async () => {
    const canvas = document.createElement("canvas");
    canvas.width = 4000;
    canvas.height = 3000;
    const context = canvas.getContext("2d")!;
    context.fillStyle = "#203040";
    context.fillRect(0, 0, 4000, 3000);
    // Enough detail that the first encoding is far above the size limit.
    let seed = 7;
    const next = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
    for (let i = 0; i < 3000; i++) {
      context.fillStyle = `hsl(${Math.floor(next() * 360)} 70% 50%)`;
      context.fillRect(next() * 4000, next() * 3000, 20 + next() * 300, 20 + next() * 300);
    }
    const blob = await new Promise<Blob>((resolve) => canvas.toBlob((b) => resolve(b!), "image/png"));
    const data = new DataTransfer();
    data.items.add(new File([blob], "снимок.png", { type: "image/png" }));
    document.querySelector("#draft")!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
}

it("offers the attach dialog and sends a pasted photo compressed", async () => {
  const stamp = Date.now();
  const me = await createAccount(stack.devOrigin, `send-${stamp}@mervik.local`, "Анна");
  const friend = await createAccount(stack.devOrigin, `send-friend-${stamp}@mervik.local`, "Борис");
  await control(stack.devOrigin, "/control/friendships", { a: me.email, b: friend.email });
  await control(stack.devOrigin, "/control/messages", { from: friend.email, to: me.email, text: "Пришли фото" });

  const page = await openPage(browser.context, stack.launchUrl);
  await signInByEmail(page, me);
  await page.click('#direct-chats .direct-chat[title="Борис"]');
  await page.waitForSelector("#attach-button:not([disabled])", { timeout: 15000 });
  expect(await page.getAttribute("#attach-button", "title")).toBe("Прикрепить файл");

  await page.click("#attach-button");
  await page.waitForSelector("#attachment-modes");
  // Video notes join once the page found that this window records them.
  await page.waitForSelector("#attachment-modes #attach-note");
  expect(await page.$$eval("#attachment-modes .attachment-mode-label", (els) => els.map((e) => e.textContent))).toEqual(["Изображение", "Видео", "Записать кружочек", "Файл"]);
  await shot(page, "attach-dialog.png");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#attachment-modes", { state: "detached" });

  await pastePhoto(page);
  await page
    .waitForSelector("#history .message[data-attachment]", { timeout: 30000 })
    .catch(async (err: unknown) => {
      const notice = await page.textContent("#notice").catch(() => "");
      const failures = await page.$$eval(".attachment-failure", (els) => els.map((e) => e.textContent ?? ""));
      throw new Error(`no attachment message (notice ${JSON.stringify(notice)}, failures ${JSON.stringify(failures)}): ${String(err)}`);
    });
  expect(await page.$$eval(".attachment-failure", (els) => els.length)).toBe(0);
  // What arrived is the compressed picture under its new name, not the pasted original.
  const file = await page.evaluate(() => {
    const messages = (window as unknown as { mervikPage: { conversation: { messages: { value: { attachment: Record<string, unknown> | null }[] } } } }).mervikPage.conversation.messages.value;
    return messages.find((m) => m.attachment !== null)?.attachment ?? null;
  });
  expect(file).toMatchObject({ name: "снимок.jpg", kind: "image" });
  expect(Number(file?.size)).toBeGreaterThan(0);
  expect(Number(file?.size)).toBeLessThanOrEqual(102_400);
  await shot(page, "attach-sent-photo.png");
});
