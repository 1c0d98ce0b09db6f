// The page for keyboard and screen-reader users: axe-core finds no serious or critical rule
// broken on any main screen, menu or dialog, and the main flows work with the keyboard alone,
// with the focus visible and never lost to the page's body.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, openPage, shot, startStack, waitOnline, type ServiceAccount, type Stack } from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"]);
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

interface Violation {
  id: string;
  impact: string | null;
  help: string;
  nodes: { target: string[]; failureSummary?: string }[];
}

// The serious and critical findings of axe-core on the page as it is now.
async function axeFindings(page: Page, screen: string): Promise<string[]> {
  if (!(await page.evaluate(() => "axe" in window))) {
    await page.addScriptTag({ content: axeSource });
    // Colours are judged as they settle, not halfway through a transition.
    await page.addStyleTag({ content: "*, *::before, *::after { transition: none !important; animation: none !important; }" });
  }
  const violations = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (context: Document, options: object) => Promise<{ violations: Violation[] }> } }).axe;
    const result = await axe.run(document, { resultTypes: ["violations"] });
    return result.violations;
  });
  return violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${screen}: ${v.id} (${v.impact}) ${v.help}: ${v.nodes.map((n) => `${n.target.join(" ")} [${n.failureSummary ?? ""}]`).slice(0, 5).join(", ")}`);
}

// Where the focus is: never the body, and what it names for the failure message.
async function focused(page: Page): Promise<string> {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    return el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}:${(el.textContent ?? "").trim().slice(0, 30)}`;
  });
}

// Waits until the focused element matches `selector` (CSS) and holds `text`, if given.
async function expectFocusOn(page: Page, selector: string, text = ""): Promise<void> {
  await page
    .waitForFunction(([s, t]) => (document.activeElement?.matches(s!) ?? false) && (document.activeElement?.textContent ?? "").includes(t!), [selector, text], {
      timeout: 5000,
    })
    .catch(async () => {
      throw new Error(`the focus is on ${await focused(page)}, not on ${selector} ${text}`);
    });
}

async function setUp(): Promise<{ me: ServiceAccount; friend: ServiceAccount }> {
  const stamp = Date.now();
  const me = await createAccount(stack.devOrigin, `a11y-${stamp}@mervik.local`, "Анна");
  const friend = await createAccount(stack.devOrigin, `a11y-friend-${stamp}@mervik.local`, "Борис");
  await control(stack.devOrigin, "/control/friendships", { a: me.email, b: friend.email });
  await control(stack.devOrigin, "/control/commands", { account: me.email, command: { type: "create", name: "Новости", targets: [], browse: false } });
  for (const text of ["Привет!", "Как дела?"]) await control(stack.devOrigin, "/control/messages", { from: friend.email, to: me.email, text });
  return { me, friend };
}

it("breaks no serious or critical rule on any screen, menu or dialog", async () => {
  const { me } = await setUp();
  const page = await openPage(browser.context, stack.launchUrl);
  // Without transitions, so colours are read as they settle, not halfway through a change.
  await page.emulateMedia({ reducedMotion: "reduce" });
  const findings: string[] = [];
  await page.waitForSelector("#auth-panel");
  findings.push(...(await axeFindings(page, "sign-in")));
  await page.click("#auth-form >> text=Войти по почте");
  await page.waitForSelector("#email-dialog");
  findings.push(...(await axeFindings(page, "e-mail dialog")));
  await page.fill("#email-address", me.email);
  await page.fill("#email-password", me.password);
  await page.click("#email-submit");
  await waitOnline(page);
  findings.push(...(await axeFindings(page, "home")));

  await page.click('#direct-chats .direct-chat[title="Борис"]');
  await page.waitForSelector("#history .message-text >> text=Как дела?");
  findings.push(...(await axeFindings(page, "direct chat")));
  await page.click('#history .message:has-text("Как дела?")', { button: "right" });
  await page.waitForSelector("#message-menu");
  findings.push(...(await axeFindings(page, "message menu")));
  await page.keyboard.press("Escape");
  // The message dialogs: forward, and (on an own message) edit and delete.
  const menuOn = async (text: string, entry: string) => {
    await page.click(`#history .message:has-text("${text}")`, { button: "right" });
    await page.waitForSelector("#message-menu");
    await page.click(`#message-menu [role=menuitem]:text-is("${entry}")`);
  };
  await menuOn("Как дела?", "Переслать");
  await page.waitForSelector("#forward-dialog");
  findings.push(...(await axeFindings(page, "forward dialog")));
  await page.keyboard.press("Escape");
  await page.click("#draft");
  await page.keyboard.type("своё");
  await page.keyboard.press("Enter");
  await page.waitForSelector('#history article.message.mine .message-text:text-is("своё")');
  await menuOn("своё", "Редактировать");
  await page.waitForSelector("#message-edit-dialog");
  findings.push(...(await axeFindings(page, "edit dialog")));
  await page.keyboard.press("Escape");
  await menuOn("своё", "Удалить сообщение");
  await page.waitForSelector("#message-delete-dialog");
  findings.push(...(await axeFindings(page, "delete dialog")));
  await page.keyboard.press("Escape");

  // The account switcher and the PIN dialog.
  await page.click("#self-profile");
  await page.waitForSelector("#account-switcher");
  findings.push(...(await axeFindings(page, "account switcher")));
  await page.click("#account-switcher >> text=Задать PIN-код");
  await page.waitForSelector("#pin-dialog");
  findings.push(...(await axeFindings(page, "PIN dialog")));
  await page.keyboard.press("Escape");
  await page.waitForSelector("#pin-dialog", { state: "detached" });

  await page.click("#rooms .channel-name >> text=Новости");
  await page.click("#rooms li.channel:has-text('Новости') .channel-menu-button");
  await page.waitForSelector("#channel-menu");
  findings.push(...(await axeFindings(page, "channel menu")));
  await page.click("text=Создать комнату");
  await page.waitForSelector("#channel-edit-dialog");
  findings.push(...(await axeFindings(page, "create-room dialog")));
  await page.fill("#channel-edit-name", "Общая");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#channel-edit-dialog", { state: "detached", timeout: 15000 });
  const expand = await page.$('#rooms [aria-label="Развернуть комнаты"]');
  await expand?.click();
  await page.waitForSelector("#rooms .room-name >> text=Общая");
  findings.push(...(await axeFindings(page, "channel with rooms")));

  // The composer's pickers and dialogs in the channel.
  await page.click("#rooms .channel-name >> text=Новости");
  await page.waitForSelector("#draft:not([disabled])");
  await page.click("#emoji-button");
  await page.waitForSelector("#emoji-picker");
  findings.push(...(await axeFindings(page, "emoji picker")));
  await page.keyboard.press("Escape");
  await page.click("#attach-button");
  await page.waitForSelector("#attachment-modes");
  findings.push(...(await axeFindings(page, "attach dialog")));
  if (await page.$("#attach-poll")) {
    await page.click("#attach-poll");
    await page.waitForSelector("#poll-editor");
    findings.push(...(await axeFindings(page, "poll editor")));
  }
  await page.keyboard.press("Escape");

  // Every tab of the settings.
  await page.click("#open-settings");
  await page.waitForSelector(".dialog[role=dialog] [role=tab]");
  const tabs = await page.$$eval(".dialog[role=dialog] [role=tab]", (els) => els.map((el) => el.id || el.textContent || ""));
  expect(tabs.length).toBeGreaterThan(3);
  for (let i = 0; i < tabs.length; i++) {
    await page.click(`.dialog[role=dialog] [role=tab] >> nth=${i}`);
    findings.push(...(await axeFindings(page, `settings: ${tabs[i]}`)));
  }
  await page.keyboard.press("Escape");

  await browser.context.grantPermissions(["microphone"], { origin: stack.origin });
  await page.click("#rooms .channel-name >> text=Новости");
  await page.click("#voice-action >> text=Войти в эфир");
  await page.waitForSelector("#voice-card[data-on-air] #voice-action.danger:not(:disabled)", { timeout: 15000 });
  findings.push(...(await axeFindings(page, "on air")));
  await page.click("#voice-action");
  await shot(page, "accessibility-last-screen.png");
  expect(findings).toEqual([]);
});

it("signs in, opens a chat, sends, replies and reacts with the keyboard alone", async () => {
  const { me } = await setUp();
  const context = browser.context;
  const page = await openPage(context, (await stack.startClient()).launchUrl);
  await page.waitForSelector("#auth-panel");

  // Sign-in: Tab to the e-mail button, Enter; the dialog holds the focus and Escape closes it
  // from anywhere in it, handing the focus back.
  await page.focus("#auth-form >> text=Войти по почте");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#email-dialog");
  await expectFocusOn(page, "#email-dialog *");
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press("Tab");
    await expectFocusOn(page, "#email-dialog *");
  }
  await page.keyboard.press("Escape");
  await page.waitForSelector("#email-dialog", { state: "detached" });
  await expectFocusOn(page, "#auth-form button");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#email-dialog");
  await page.focus("#email-address");
  await page.keyboard.type(me.email);
  await page.keyboard.press("Tab");
  await page.keyboard.type(me.password);
  await page.keyboard.press("Enter");
  await waitOnline(page);

  // F6 reaches the chat list; the direct chats are one Tab stop walked with the arrows.
  await page.keyboard.press("F6");
  await expectFocusOn(page, "#sidebar *");
  for (let i = 0; i < 5 && !(await page.evaluate(() => document.activeElement?.matches(".direct-chat"))); i++) await page.keyboard.press("Tab");
  await expectFocusOn(page, ".direct-chat");
  for (let i = 0; i < 5 && !(await page.evaluate(() => document.activeElement?.matches('.direct-chat[title="Борис"]'))); i++) {
    await page.keyboard.press("ArrowRight");
  }
  await expectFocusOn(page, '.direct-chat[title="Борис"]');
  expect(await page.textContent('.direct-chat[title="Борис"] .visually-hidden')).toBe("Борис");
  expect((await page.textContent('.direct-chat[title="Борис"]'))?.replace(/\s+/g, " ")).toContain(", 2 непрочитанных сообщения");
  // Only one of them is a Tab stop.
  expect(await page.$$eval(".direct-chat", (els) => els.filter((el) => (el as HTMLElement).tabIndex === 0).length)).toBe(1);
  await page.keyboard.press("Enter");
  await page.waitForSelector("#history .message-text >> text=Как дела?");

  // To the composer and send.
  await page.keyboard.press("F6");
  await page.keyboard.press("F6");
  await expectFocusOn(page, "#draft");
  await page.keyboard.type("Всё хорошо");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#history article.message.mine .message-text >> text=Всё хорошо");

  // Back to the messages: Shift+F6 lands where the keyboard last was in them (the newest when
  // F6 passed through), the arrows walk them, and each message is named by author and time.
  await page.keyboard.press("Shift+F6");
  await expectFocusOn(page, "#history article.message", "Как дела?");
  await page.keyboard.press("ArrowDown");
  await expectFocusOn(page, "#history article.message", "Всё хорошо");
  expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toMatch(/^Анна, .+/);
  await page.keyboard.press("ArrowUp");
  await expectFocusOn(page, "#history article.message", "Как дела?");
  expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toMatch(/^Борис, /);

  // Enter opens the menu at its first action; Enter replies, and the draft takes the focus.
  await page.keyboard.press("Enter");
  await page.waitForSelector("#message-menu");
  await expectFocusOn(page, '#message-menu [role="menuitem"]');
  expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Ответить");
  await page.keyboard.press("End");
  await expectFocusOn(page, '#message-menu [role="menuitem"]:last-of-type');
  // Home is the reaction row at the top; Down from it is the first action again.
  await page.keyboard.press("Home");
  await expectFocusOn(page, "#message-menu .menu-reaction");
  await page.keyboard.press("ArrowDown");
  await expectFocusOn(page, '#message-menu [role="menuitem"]', "Ответить");
  await page.keyboard.press("Enter");
  await expectFocusOn(page, "#draft");
  await page.waitForSelector(".reply-bar, .composer-reply, [class*=reply]");
  await page.keyboard.type("Ответ");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#history .message.mine .message-text >> text=Ответ");

  // A reaction: the reaction row is one stop above the actions, walked with Left and Right.
  await page.keyboard.press("Shift+F6");
  await page.keyboard.press("Home");
  await page.keyboard.press("Enter");
  await expectFocusOn(page, '#message-menu [role="menuitem"]', "Ответить");
  await page.keyboard.press("ArrowUp");
  await expectFocusOn(page, "#message-menu .menu-reaction");
  await page.keyboard.press("ArrowRight");
  const emoji = await page.evaluate(() => document.activeElement?.textContent);
  await page.keyboard.press("Enter");
  await page.waitForSelector("#message-menu", { state: "detached" });
  await expectFocusOn(page, "#history article.message");
  await expect.poll(async () => {
    const got = await control<{ commands: { type: string; text?: string }[] }>(stack.devOrigin, `/control/commands?account=${encodeURIComponent(me.email)}`);
    return got.commands.filter((c) => c.type === "setReaction").map((c) => c.text);
  }).toContain(emoji);

  // The channel's menu from the keyboard (its ⋯ button takes no Tab stop), and the focus back on
  // the channel when it closes.
  await page.focus("#rooms .channel-open");
  await page.keyboard.press("Shift+F10");
  await page.waitForSelector("#channel-menu");
  await expectFocusOn(page, '#channel-menu [role="menuitem"]');
  await page.keyboard.press("Escape");
  await page.waitForSelector("#channel-menu", { state: "detached" });
  await expectFocusOn(page, "#rooms .channel-open");

  // The settings open from the keyboard, keep Tab inside and give the focus back on Escape.
  await page.focus("#open-settings");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".dialog[role=dialog]");
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press("Tab");
    await expectFocusOn(page, ".dialog[role=dialog] *");
  }
  await page.keyboard.press("Escape");
  await page.waitForSelector(".dialog[role=dialog]", { state: "detached" });
  await expectFocusOn(page, "#open-settings");
});
