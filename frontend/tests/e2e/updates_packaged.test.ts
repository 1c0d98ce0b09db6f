// A client installed from a package (its executable is in a package list): the service offers a
// newer release, and the page shows it as the package manager's to install; nothing is fetched.
// The client runs from a copy of the build's executable, so that a fault here cannot replace it.

import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readdirSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, noticeText, openPage, requiredEnv, signInByEmail, startStack, type Stack } from "./harness";

const kText = "Доступна версия 65535.0.0. Mervik обновляется через менеджер пакетов.";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
const folder = mkdtempSync(join(tmpdir(), "mervik-e2e-packaged-"));
const bin = join(folder, "bin");
const lists = join(folder, "dpkg-info");

beforeAll(async () => {
  mkdirSync(bin);
  mkdirSync(lists);
  const exe = join(bin, "mervik");
  copyFileSync(requiredEnv("MERVIK_EXECUTABLE"), exe);
  chmodSync(exe, 0o755);
  // This file's own process: the stack starts its clients from the copy.
  process.env.MERVIK_EXECUTABLE = exe;
  writeFileSync(join(lists, "mervik.list"), `/.\n${realpathSync(exe)}\n`);
  stack = await startStack({ clientEnv: { MERVIK_PACKAGE_LISTS: lists } });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
  rmSync(folder, { recursive: true, force: true });
});

it("shows the release as the package manager's to install and downloads nothing", async () => {
  const release = Buffer.alloc(4096, 7).toString("base64");
  await control(stack.devOrigin, "/control/release", { version: "65535.0.0", data: release });
  const account = await createAccount(stack.devOrigin, `packaged-${Date.now()}@mervik.local`, "Пакет");
  const page = await openPage(browser.context, stack.client.launchUrl);
  await signInByEmail(page, account);

  await page.waitForFunction(() => document.querySelector("#restart-update")?.textContent === "65535.0.0 · Через менеджер пакетов", undefined, {
    timeout: 30000,
  });
  await page.click("#restart-update");
  await expect.poll(() => noticeText(page), { timeout: 10000 }).toBe(kText);

  await page.click("#open-settings");
  await page.click("#tab-app");
  await page.waitForSelector("#tab-app[aria-selected=true]");
  await page.click("#check-updates");
  await page.waitForFunction((want) => document.querySelector("#check-updates-status")?.textContent === want, kText, { timeout: 30000 });

  const answer = await control<{ ranges: unknown[] }>(stack.devOrigin, "/control/release/ranges");
  expect(answer.ranges).toEqual([]);
  expect(readdirSync(bin)).toEqual(["mervik"]);
  await page.close();
}, 120000);
