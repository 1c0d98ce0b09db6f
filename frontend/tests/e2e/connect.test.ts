// A connection to the service through the page: an account signed in by e-mail in one window
// process is opened in an account window of its own, whose page connects and receives the
// service's "state" event for its current connection attempt.

import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { artifactsDir, control, launchBrowser, startStack, type Stack } from "./harness";

interface PageHandle {
  bridge: { call(method: string, ...args: unknown[]): Promise<unknown> };
  connect(): Promise<void>;
}

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;

async function openPage(launchUrl: string): Promise<Page> {
  const page = await browser.context.newPage();
  await page.goto(launchUrl);
  await page.waitForURL(new URL(launchUrl).origin + "/");
  await page.waitForSelector(".app-root[data-started]");
  return page;
}

function call(page: Page, method: string, ...args: unknown[]): Promise<unknown> {
  return page.evaluate(
    ({ method, args }) => (window as unknown as { mervikPage: PageHandle }).mervikPage.bridge.call(method, ...args),
    { method, args },
  );
}

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

it("signs in by e-mail, opens the account's window and goes online with the service's state", async () => {
  const email = `e2e-${Date.now()}@mervik.local`;
  const password = "e2e-password-1234";
  await control(stack.devOrigin, "/control/accounts", { email, password, name: "Проверка" });

  const first = await openPage(stack.launchUrl);
  const step = (await call(first, "EmailLogin", { action: "login", email, password })) as { id?: string };
  expect(step.id).toMatch(/.+/);
  const accounts = (await call(first, "Accounts")) as { id: string }[];
  expect(accounts.map((a) => a.id)).toEqual([step.id]);

  const accountWindow = await stack.startClient(["--account-window", step.id!]);
  const second = await openPage(accountWindow.launchUrl);
  expect(await call(second, "IsSecondaryWindow")).toBe(true);
  await second.evaluate(() => (window as unknown as { mervikPage: PageHandle }).mervikPage.connect());
  // Online, or a refusal in the notice area (shown in the failure message).
  await second.waitForFunction(
    () =>
      document.querySelector("#network-state")?.textContent === "В сети" ||
      !document.querySelector("#notice")?.hasAttribute("hidden"),
  );
  const notice = (await second.isHidden("#notice")) ? "" : await second.textContent("#notice");
  expect(await second.textContent("#network-state"), `notice: ${notice}`).toBe("В сети");
  await second.screenshot({ path: join(artifactsDir(), "page-online.png") });

  // The service sees the account's connection.
  const user = await control<{ connections: number }>(stack.devOrigin, `/control/users?account=${encodeURIComponent(email)}`);
  expect(user.connections).toBeGreaterThanOrEqual(1);
});
