// The voice and devices tabs in chromium with its fake microphone: the microphone check runs the
// noise gate on the real device and shows its meter, the choices are saved and kept, and a saved
// talk mode reaches the air (the voice card asks to hold the chosen key).

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, openPage, shot, signInByEmail, startStack, type Stack } from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required"]);
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

async function openTab(page: Page, tab: string): Promise<void> {
  if (!(await page.$("#prefs"))) await page.click("#open-settings");
  await page.click(`#tab-${tab}`);
  await page.waitForSelector(`#tab-${tab}[aria-selected=true]`);
}

// A range input moved as the user would (an input event with the new value).
async function slide(page: Page, selector: string, value: number): Promise<void> {
  await page.$eval(
    selector,
    (el, v) => {
      const input = el as HTMLInputElement;
      input.value = String(v);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    },
    value,
  );
}

const value = (page: Page, selector: string) => page.$eval(selector, (el) => (el as HTMLInputElement).value);

it("checks the microphone, keeps the voice choices and applies them to the air", async () => {
  const account = await createAccount(stack.devOrigin, `voice-settings-${Date.now()}@example.test`, "Вера");
  await control(stack.devOrigin, "/control/commands", { account: account.email, command: { type: "create", name: "Настроечный", targets: [], browse: false } });
  const page = await openPage(browser.context, stack.launchUrl);
  await browser.context.grantPermissions(["microphone"], { origin: stack.origin });
  await signInByEmail(page, account);

  await openTab(page, "voice");
  expect(await page.textContent("#panel-voice .settings-heading")).toBe("Голос и фильтры");
  expect(await page.isChecked("#pref-noise")).toBe(true);
  expect(await value(page, "#pref-noise-floor")).toBe("-36");
  const hasModule = await page.evaluate(() => (window as unknown as { mervikPage: { bridge: { has(m: string): boolean } } }).mervikPage.bridge.has("VoiceModuleStatus"));
  if (hasModule) await page.waitForSelector("#voice-module, #voice-sample-record");
  else expect(await page.textContent("#voice-isolation .settings-note")).toBe("Выделение голоса доступно в Mervik для Windows x64");

  // The check opens the fake microphone through the noise gate; its beeps reach the meter.
  await page.click("#mic-check-toggle");
  await page.waitForSelector("#mic-meter-gate", { timeout: 15000 });
  expect(await page.textContent("#mic-meter-db")).toMatch(/^(ниже -60 дБ|-?\d+ дБ)$/);
  expect(await page.textContent("#mic-check-error")).toBe("");
  await shot(page, "voice-settings-check.png");
  // Leaving the voice and devices tabs ends the check.
  await openTab(page, "app");
  await openTab(page, "voice");
  expect(await page.$("#mic-meter")).toBeNull();
  expect(await page.textContent("#mic-check-toggle")).toBe("Проверить микрофон");

  await slide(page, "#pref-noise-floor", -48);
  expect(await page.textContent("#pref-noise-floor-value")).toBe("-48 дБ");
  await page.waitForSelector("#prefs-changed");

  await openTab(page, "devices");
  expect(await page.textContent("#panel-devices .settings-heading")).toBe("Устройства");
  // Microphone access makes the fake devices' names readable.
  await page.waitForFunction(() => document.querySelectorAll("#pref-input option").length > 1, undefined, { timeout: 10000 });
  const inputs = await page.$$eval("#pref-input option", (options) => options.map((o) => o.textContent ?? ""));
  expect(inputs[0]).toBe("Системное устройство");
  expect(inputs.slice(1).every((label) => label !== "" && !label.startsWith("Сохранённое"))).toBe(true);
  expect(await page.isDisabled("#pref-output")).toBe(false);
  await page.selectOption("#pref-talk-mode", "hold");
  await page.click("#pref-talk-key");
  await page.waitForSelector("#pref-talk-key >> text=Нажмите клавишу…");
  await page.keyboard.press("KeyG");
  await page.waitForSelector("#pref-talk-key >> text=G");
  await slide(page, "#pref-volume", 60);
  await shot(page, "voice-settings-devices.png");
  await page.click("#prefs-save");
  await page.waitForSelector("#prefs", { state: "detached", timeout: 15000 });

  await openTab(page, "voice");
  expect(await value(page, "#pref-noise-floor")).toBe("-48");
  await openTab(page, "devices");
  expect(await page.inputValue("#pref-talk-mode")).toBe("hold");
  expect(await page.textContent("#pref-talk-key")).toBe("G");
  expect(await value(page, "#pref-volume")).toBe("60");
  expect(await page.$("#prefs-changed")).toBeNull();
  await page.keyboard.press("Escape");
  await page.waitForSelector("#prefs", { state: "detached" });

  // On air the saved push-to-talk binding holds the microphone closed until its key.
  await page.click("#rooms .channel-name >> text=Настроечный");
  await page.click("#voice-action >> text=Войти в эфир");
  await page.waitForSelector("#voice-card[data-on-air] .voice-title >> text=Удерживайте G", { timeout: 15000 });
  await page.click("#voice-action");
  await page.waitForSelector("#voice-action >> text=Войти в эфир");
  await page.close();
}, 120000);
