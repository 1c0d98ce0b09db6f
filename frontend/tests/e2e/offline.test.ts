// The service goes away and comes back: the page shows the connection as lost (with the local
// history when there is one), retries with its backoff, and is online again by itself.

import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { artifactsDir, control, launchBrowser, startStack, type Stack } from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;

beforeAll(async () => {
  stack = await startStack({ keepData: true });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

it("survives a restart of the service", async () => {
  const email = `offline-${Date.now()}@mervik.local`;
  const password = "offline-password-1";
  await control(stack.devOrigin, "/control/accounts", { email, password, name: "Сеть" });
  await control(stack.devOrigin, "/control/commands", { account: email, command: { type: "create", name: "Канал до перезапуска", targets: [], browse: false } });

  const page = await browser.context.newPage();
  await page.goto(stack.launchUrl);
  await page.waitForSelector(".app-root[data-started]");
  await page.click("#auth-form >> text=Войти по почте");
  await page.fill("#email-address", email);
  await page.fill("#email-password", password);
  await page.click("#email-submit");
  await page.waitForSelector("#home", { timeout: 15000 });
  await page.waitForSelector("#rooms .channel-name >> text=Канал до перезапуска");
  expect(await page.textContent("#network-state")).toBe("В сети");

  await stack.stopService();
  // The account's history was mirrored while online, so the page reads it back.
  await page.waitForFunction(() => document.querySelector("#network-state")?.textContent === "Локальная история", undefined, { timeout: 10000 });
  expect(await page.textContent("#conn-badge")).toBe("Локальная история");
  // The lists stay on screen while offline.
  expect(await page.textContent("#rooms .channel-name")).toBe("Канал до перезапуска");
  await page.screenshot({ path: join(artifactsDir(), "offline.png") });

  await stack.startService();
  await page.waitForFunction(() => document.querySelector("#network-state")?.textContent === "В сети", undefined, { timeout: 20000 });
  expect(await page.textContent("#rooms .channel-name")).toBe("Канал до перезапуска");
  await page.screenshot({ path: join(artifactsDir(), "reconnected.png") });
});
