// The sticker settings against the service: Анна makes a pack, adds a cropped sticker from a
// picture, publishes the pack and sends the sticker in a channel; Борис saves that sticker from
// the chat into a pack of his own, imports Анна's pack and a pack of the sticker catalogue.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { accountRows, control, createAccount, launchBrowser, openPage, openSwitcher, shot, signInByEmail, startStack, type Stack } from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser();
}, 120000);

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

async function sample(name: string): Promise<Buffer> {
  const res = await fetch(`${stack.devOrigin}/control/samples/${name}`, { signal: AbortSignal.timeout(10000) });
  if (!res.ok) throw new Error(`sample ${name}: ${res.status}`);
  return Buffer.from(await res.arrayBuffer());
}

async function openChannel(page: Page, name: string): Promise<void> {
  await page.bringToFront();
  await page.click(`#rooms li.channel .channel-name:text-is("${name}")`);
  await page.waitForSelector("#draft:not([disabled])");
}

async function openSettings(page: Page): Promise<void> {
  await page.click("#emoji-button");
  await page.click("#picker-tab-stickers");
  await page.click("#sticker-settings-open");
  await page.waitForSelector("#sticker-settings");
}

// The status line's text once it shows `text` or the dialog shows an error (then the error).
async function status(page: Page, text: string): Promise<void> {
  await page.waitForFunction(
    (want) => document.querySelector("#sticker-settings-status")?.textContent === want || document.querySelector(".sticker-settings-error") !== null,
    text,
    { timeout: 20000, polling: 100 },
  );
  const error = await page.$eval("#sticker-settings", (d) => d.querySelector(".sticker-settings-error")?.textContent ?? "");
  expect(error).toBe("");
  expect(await page.textContent("#sticker-settings-status")).toBe(text);
}
const chosenCollection = (page: Page) => page.$eval("#sticker-collection", (s) => (s as HTMLSelectElement).selectedOptions[0]?.textContent ?? "");
const stickerCount = (page: Page, n: number) =>
  page.waitForFunction((want) => document.querySelectorAll("#sticker-settings .settings-sticker img").length === want, n, { timeout: 20000, polling: 100 });

it("makes a sticker from a picture into a pack, shares it, and a friend saves and imports it", async () => {
  const stamp = Date.now();
  const anna = await createAccount(stack.devOrigin, `stickers-anna-${stamp}@mervik.local`, "Анна");
  const boris = await createAccount(stack.devOrigin, `stickers-boris-${stamp}@mervik.local`, "Борис");
  await control(stack.devOrigin, "/control/friendships", { a: anna.email, b: boris.email });
  const member = await control<{ memberId: string }>(stack.devOrigin, `/control/users?account=${encodeURIComponent(boris.email)}`);
  await control(stack.devOrigin, "/control/commands", { account: anna.email, command: { type: "create", name: "Стикеры", targets: [member.memberId], browse: false } });
  const picture = await sample("picture.png");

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

  // Анна: a new pack, refused without a title first.
  await openChannel(annaPage, "Стикеры");
  await openSettings(annaPage);
  await annaPage.click("#sticker-create-pack");
  await annaPage.waitForSelector('#sticker-settings-error:text-is("Введите название пака от 1 до 32 символов.")');
  await annaPage.fill("#sticker-pack-title", "Коты");
  await annaPage.click("#sticker-create-pack");
  await annaPage.waitForFunction(() => document.querySelector<HTMLSelectElement>("#sticker-collection")?.selectedOptions[0]?.textContent === "Коты", undefined, { timeout: 20000 });
  expect(await annaPage.textContent("#sticker-pack-state")).toBe("Приватный пак.");

  // A picture through the crop step, cut narrower with the keyboard.
  const chooser = annaPage.waitForEvent("filechooser");
  await annaPage.click("#sticker-upload");
  await (await chooser).setFiles({ name: "Кот.png", mimeType: "image/png", buffer: picture });
  await annaPage.waitForSelector("#sticker-crop-dialog .sticker-crop-frame");
  expect(await annaPage.textContent("#sticker-crop-confirm")).toBe("Добавить целиком");
  await annaPage.focus("#sticker-crop-dialog .sticker-crop-area");
  await annaPage.keyboard.press("Shift+ArrowLeft");
  await annaPage.keyboard.press("Shift+ArrowUp");
  expect(await annaPage.textContent("#sticker-crop-confirm")).toBe("Обрезать и добавить");
  await shot(annaPage, "sticker-crop.png");
  await annaPage.click("#sticker-crop-confirm");
  await annaPage.waitForSelector("#sticker-crop-dialog", { state: "detached", timeout: 20000 });
  await status(annaPage, "Добавлено стикеров: 1");
  await stickerCount(annaPage, 1);

  // Shared with Борис first (a choice is needed), then published to all friends.
  await annaPage.click("#sticker-access");
  await annaPage.click("#sticker-share");
  await annaPage.waitForSelector('#sticker-access-dialog .sticker-settings-error:text-is("Выберите хотя бы одного друга.")');
  await annaPage.check('#sticker-access-dialog .sticker-access-friends label:has-text("Борис") input');
  await annaPage.click("#sticker-share");
  await annaPage.waitForSelector('#sticker-access-state:text-is("Доступен выбранным друзьям (1).")', { timeout: 20000 });
  await annaPage.click("#sticker-publish");
  await annaPage.waitForSelector('#sticker-access-state:text-is("Доступен всем друзьям.")', { timeout: 20000 });
  await annaPage.click("#sticker-access-dialog .close");
  await annaPage.waitForSelector("#sticker-access-dialog", { state: "detached" });
  expect(await annaPage.textContent("#sticker-pack-state")).toBe("Доступен всем друзьям.");
  await shot(annaPage, "sticker-settings.png");
  await annaPage.click("#sticker-settings .close");
  await annaPage.waitForSelector("#sticker-settings", { state: "detached" });

  // The sticker from the picker into the channel.
  await annaPage.click("#emoji-button");
  await annaPage.click("#picker-tab-stickers");
  await annaPage.click('#emoji-picker .sticker-section:has(.sticker-heading:text-is("Коты")) .sticker-cell');
  await annaPage.waitForSelector("#history .message .sticker img", { timeout: 20000 });

  // Борис saves the sticker seen in the chat into his own stickers.
  await openChannel(borisPage, "Стикеры");
  const message = borisPage.locator("#history .message:has(.sticker img)");
  await message.waitFor({ timeout: 20000 });
  await message.click({ button: "right" });
  await borisPage.click('#message-menu [role=menuitem]:text-is("Добавить стикер себе в пак")');
  await borisPage.waitForSelector('#sticker-from-message .hint:text-is("Создайте пак, чтобы сохранить в него этот стикер.")');
  await borisPage.fill("#sticker-pack-title", "Избранное");
  await borisPage.click("#sticker-create-pack");
  await borisPage.click("#sticker-save-message");
  await status(borisPage, "Стикер сохранён.");
  expect(await chosenCollection(borisPage)).toBe("Избранное");
  await stickerCount(borisPage, 1);

  // And imports Анна's published pack: it becomes one of his collections.
  const label = await borisPage.$eval("#sticker-friend-pack", (s) => (s as HTMLSelectElement).selectedOptions[0]?.textContent ?? "");
  expect(label).toBe("Коты · Анна");
  await borisPage.click("#sticker-import-pack");
  await borisPage.waitForFunction(() => document.querySelector<HTMLSelectElement>("#sticker-collection")?.selectedOptions[0]?.textContent === "Коты", undefined, { timeout: 20000 });
  await stickerCount(borisPage, 1);
  await borisPage.waitForSelector('#sticker-settings .hint:text-is("Коты · Анна")');
  await borisPage.waitForSelector('#sticker-settings .hint:text-is("У друзей пока нет публичных паков.")');

  // A catalogue pack is added locally; its pictures come through the catalogue relay.
  const animals = '#sticker-catalog .sticker-catalog-pack[data-pack="mervik-animals"]';
  await borisPage.click(`${animals} .sticker-catalog-import`);
  await borisPage.waitForSelector(`${animals} .hint:text-is("Пак добавлен")`, { timeout: 20000 });
  expect(await chosenCollection(borisPage)).toBe("Звери");
  await borisPage.waitForFunction(
    () => {
      const images = [...document.querySelectorAll<HTMLImageElement>("#sticker-settings .settings-sticker img")];
      return images.length === 3 && images.every((i) => i.complete && i.naturalWidth > 0);
    },
    undefined,
    { timeout: 20000, polling: 100 },
  );
  await shot(borisPage, "sticker-imported.png");

  // A catalogue sticker sent from the picker shows in Анна's window too.
  await borisPage.click("#sticker-settings .close");
  await borisPage.waitForSelector("#sticker-settings", { state: "detached" });
  await borisPage.click("#emoji-button");
  await borisPage.click("#picker-tab-stickers");
  await borisPage.click('#emoji-picker .sticker-section:has(.sticker-heading:text-is("Звери")) .sticker-cell');
  const loadedLinkSticker = () => {
    const image = document.querySelector<HTMLImageElement>("#history .message .link-sticker img");
    return image !== null && image.complete && image.naturalWidth > 0;
  };
  await borisPage.waitForFunction(loadedLinkSticker, undefined, { timeout: 20000, polling: 100 });
  await annaPage.bringToFront();
  await annaPage.waitForFunction(loadedLinkSticker, undefined, { timeout: 20000, polling: 100 });
}, 150000);
